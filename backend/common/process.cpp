/*
 * Starts programs with posix_spawnp, either running one to its end while gathering its output, or
 * launching one on descriptors the caller chose and returning its pid. Both ways queue file
 * actions that the child carries out in order before the program begins. The last two functions
 * work from the child's side: one takes a pid from the environment, the other asks for SIGTERM
 * when the parent with a given pid ends.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velatone {

namespace {

// Closes whatever ends are still open on scope exit, also when the spawn throws; -1 marks a closed
// end, so none is closed twice.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv) {
  return run_process(argv, std::chrono::milliseconds::max());
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) throw ProcessStartError("no program given");
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // Must follow the dup2 actions, which still need the pipe ends that this closes in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw ProcessStartError("cannot run " + argv[0] + ": " + strerror(rc));
  // While the parent kept a write end open, read would never report end of file and the loop below
  // would not finish.
  out.close_end(1);
  err.close_end(1);

  ProcessResult result;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const bool limited = limit != std::chrono::milliseconds::max();
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int wait = -1;
    if (limited) {
      const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left.count() <= 0) {
        // Leaves without draining the pipes, since a descendant of the child may still hold them
        // open; output read so far is kept.
        kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      // The time left is worked out anew each round: with 2500 ms left and a silent child, the
      // waits are 1000, 1000 and about 500 ms.
      wait = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    const int ready = poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    // Both pipes are drained in turn, because a child blocked on a full one would never finish the
    // other.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other stream goes on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code stays as it is and a signal becomes negative: exit 3 gives 3, SIGKILL gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  return result;
}

// Returns without waiting for the child; reaping the pid is left to the caller.
int spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) throw ProcessStartError("no program given");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 onto another number clears close-on-exec on the copy.
  const int first_closed = 3 + static_cast<int>(options.handed_fds.size());
  // Handed descriptors land from 3 on in list order: two of them become 3 and 4, and closing
  // starts at 5.
  for (int fd = 3; fd < first_closed; ++fd) posix_spawn_file_actions_adddup2(&actions, options.handed_fds[fd - 3], fd);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);

  std::vector<char*> args;
  for (const std::string& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // A given list replaces the whole environment, even when empty; without one the child inherits
  // this process's.
  if (options.env) {
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group numbered by its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ProcessStartError("cannot run " + options.argv[0] + ": " + strerror(rc));
  return pid;
}

std::optional<int> take_starter() {
  const char* raw = std::getenv(STARTER_VARIABLE);
  std::optional<int> out;
  if (raw) {
    int pid = 0;
    auto [end, ec] = std::from_chars(raw, raw + std::strlen(raw), pid);
    // The whole text must be a positive number that fits an int: "12x", "0" and "-5" all give
    // none.
    if (ec == std::errc() && *end == '\0' && pid > 0) out = pid;
    unsetenv(STARTER_VARIABLE);
  }
  return out;
}

void end_with_parent(int starter) {
  // Skipped when the starter is already gone, as the signal would then be tied to whichever
  // process adopted this one.
  if (getppid() == starter) prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The starter may have ended before the request was in place.
  if (getppid() != starter) raise(SIGTERM);
}

}  // namespace velatone
