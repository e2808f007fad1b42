/*
 * Runs real programs and forks to check how children are started, fed, collected and tied to their
 * parent. run_process waits and hands back the status and both streams, while spawn_process
 * returns a pid that the test reaps through wait_for. Descriptors put in SpawnOptions stay open in
 * the test, which closes its own copies after the spawn and reads the child's file only once the
 * child has been reaped. The end_with_parent tests fork directly, because the parent itself has to
 * be a process that can end.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace velatone {
namespace {

TEST(Process, CapturesBothStreamsAndStatus) {
  ProcessResult r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(Process, ArgumentsAreNeverShellText) {
  // A shell would turn `$(echo no)` into `no`; getting the text back unchanged shows that each
  // argument reaches the program as it stands.
  ProcessResult r = run_process({"printf", "%s", "$(echo no); rm -rf /nothing"});
  EXPECT_EQ(r.out, "$(echo no); rm -rf /nothing");
}

TEST(Process, LargeOutputOnBothPipesDoesNotBlock) {
  // The child fills stdout before it touches stderr, with more than a pipe holds by default on
  // Linux (64 KiB). A reader that drained stderr to its end first would wait forever.
  ProcessResult r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, StdinIsEmptyAndSignalsAreNegative) {
  EXPECT_EQ(run_process({"cat"}).out, "");
  // `$$` is the shell's own pid. A death by signal 9 gives -9, which cannot be mistaken for an
  // exit code, as those run from 0 to 255.
  EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}).status, -9);
}

TEST(Process, MissingProgramCannotStart) {
  EXPECT_THROW(run_process({"velatone-no-such-program"}), ProcessStartError);
}

// Reaps the child and returns its exit code, or -1 when a signal ended it, so expecting 0 or 4
// also rules out a death by signal.
int wait_for(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Spawn, EnvironmentFolderAndStandardError) {
  testing::TempDir dir;
  int err = open((dir.path() / "err.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(err, 0);
  // With no HOME in this list, `${HOME:-none}` prints `none`. The options hold only a pointer to
  // the vector, so it must outlive the spawn.
  std::vector<std::string> env = {"ONLY=this"};
  SpawnOptions options;
  // `cat` returns only at the end of its input, so status 4 is reached only if stdin ends.
  options.argv = {"/bin/sh", "-c", "echo out; echo \"$ONLY $(pwd) ${HOME:-none}\" >&2; cat; exit 4"};
  options.cwd = dir.path().string();
  options.env = &env;
  options.stderr_fd = err;
  int pid = spawn_process(options);
  close(err);
  EXPECT_EQ(wait_for(pid), 4);
  // stdout went nowhere, stdin was empty, the environment was only ours.
  EXPECT_EQ(testing::read_text(dir.path() / "err.log"), "this " + dir.path().string() + " none\n");
}

TEST(Spawn, StandardInputFromAGivenFile) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "in.txt", "given");
  int in = open((dir.path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  int err = open((dir.path() / "err.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(err, 0);
  SpawnOptions options;
  // Copies stdin to descriptor 2, so the text of in.txt must turn up in err.log.
  options.argv = {"/bin/sh", "-c", "cat >&2"};
  options.stdin_fd = in;
  options.stderr_fd = err;
  int pid = spawn_process(options);
  close(in);
  close(err);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(testing::read_text(dir.path() / "err.log"), "given");
}

TEST(Spawn, StartFailuresAreReported) {
  SpawnOptions missing;
  missing.argv = {"velatone-no-such-program"};
  EXPECT_THROW(spawn_process(missing), ProcessStartError);
  SpawnOptions bad_folder;
  bad_folder.argv = {"/bin/true"};
  // /bin/true could start by itself; the folder is what makes this spawn fail.
  bad_folder.cwd = "/nonexistent/velatone";
  EXPECT_THROW(spawn_process(bad_folder), ProcessStartError);
}

// What `ls -l /proc/self/fd` printed: the targets of the descriptors, each
// with its number.
std::vector<std::string> descriptor_targets(const std::string& listing) {
  // A line ending in `3 -> /dev/zero` gives `3 /dev/zero`: the number is what stands between the
  // last space before the arrow and the arrow.
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = listing.find(" -> ", at)) != std::string::npos) {
    size_t name = listing.rfind(' ', at - 1) + 1;
    // Without a last line feed `end` is npos: substr then takes the rest, and the next find ends
    // the loop.
    size_t end = listing.find('\n', at);
    out.push_back(listing.substr(name, at - name) + " " + listing.substr(at + 4, end - at - 4));
    at = end;
  }
  return out;
}

// A socket and a file this process holds open without close-on-exec never
// reach a child, however it is started: it gets 0 to 2 (and what it opens
// itself: ls its listing of the folder).
TEST(Process, ChildrenGetOnlyTheStandardDescriptors) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  auto only_standard = [](const std::string& listing) {
    for (const std::string& t : descriptor_targets(listing)) {
      EXPECT_EQ(t.find("socket:"), std::string::npos) << listing;
      EXPECT_EQ(t.find("/dev/zero"), std::string::npos) << listing;
    }
    // Four are 0, 1, 2 and the folder that ls opened to list it.
    EXPECT_EQ(descriptor_targets(listing).size(), 4u) << listing;
  };
  only_standard(run_process({"ls", "-l", "/proc/self/fd"}).out);

  testing::TempDir dir;
  const auto listing = dir.path() / "fds";
  int out = open(listing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  SpawnOptions options;
  options.argv = {"ls", "-l", "/proc/self/fd"};
  options.stdout_fd = out;
  int pid = spawn_process(options);
  close(out);
  // Waiting first makes sure ls has written its whole listing.
  EXPECT_EQ(wait_for(pid), 0);
  only_standard(testing::read_text(listing));
  for (int fd : {pair[0], pair[1], zero}) close(fd);
}

// Whether `pid` is gone (or a zombie nobody reaped).
bool gone(int pid) {
  std::string stat;
  try {
    stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return true;
  }
  // The state letter stands two places after the bracket that closes the command name, as in `123
  // (sh) Z 1`. The name may hold brackets itself, hence the search from the end.
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST(EndWithParent, TheChildEndsWithItsParent) {
  // `ready` carries the child's signal to the middle process, `report` carries the child's pid
  // from the middle process to the test.
  int ready[2], report[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    pid_t child = fork();
    if (child == 0) {
      // The middle process is still waiting on `ready`, so getppid names it. Were it to end
      // earlier, the child would see its new parent instead.
      end_with_parent(getppid());
      char ok = 'r';
      (void)!write(ready[1], &ok, 1);
      for (int i = 0; i < 100; ++i) usleep(100000);  // ten seconds at most
      _exit(0);
    }
    char ok;
    (void)!read(ready[0], &ok, 1);  // the child has made its request
    (void)!write(report[1], &child, sizeof child);
    _exit(0);  // the parent ends: the child must follow
  }
  // While the test held its own write end, the read below could never see the end of the pipe if
  // the middle process died without reporting.
  close(ready[1]);
  close(report[1]);
  pid_t child = 0;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  close(ready[0]);
  waitpid(middle, nullptr, 0);
  // The child is a grandchild, which waitpid cannot wait for here, so /proc is polled instead.
  EXPECT_TRUE(testing::wait_until([&] { return gone(child); }));
  if (!gone(child)) kill(child, SIGKILL);
}

TEST(EndWithParent, AChildWhoseStarterIsGoneEndsAtOnce) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    end_with_parent(getppid() + 1000000);  // not its parent: that starter has gone
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(Starter, TakenOutOfTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<int> want;
  };
  // Only a whole positive number counts. The variable must be gone after the refused values too,
  // so that no later child inherits it.
  for (const Case& c : {Case{"4242", 4242}, Case{"0", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"12x", std::nullopt}, Case{"", std::nullopt}, Case{nullptr, std::nullopt}}) {
    if (c.value)
      setenv(STARTER_VARIABLE, c.value, 1);
    else
      unsetenv(STARTER_VARIABLE);
    EXPECT_EQ(take_starter(), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(std::getenv(STARTER_VARIABLE), nullptr);
  }
}

}  // namespace
}  // namespace velatone
