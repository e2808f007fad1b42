/*
 * Forks children that drop root for an unprivileged user, either to run one function or to act as
 * a server. The function's result comes back as an exit status. The server's child reports its
 * port through one pipe and copies what it receives into another, which a thread in the parent
 * drains into a string under a mutex. Killing the child closes its end of that pipe, and this is
 * what ends the thread.
 */
#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velatone::testing {

namespace {
constexpr uid_t NOBODY = 65534;
}

std::optional<std::string> other_user_unavailable() {
  if (geteuid() != 0) return "switching to another user needs root (CI runs as root)";
  return std::nullopt;
}

int as_other_user(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups go first, because after the user is switched the process may no longer change them.
    // All three ids are set, so no saved id is left to switch back to.
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        setresuid(NOBODY, NOBODY, NOBODY) != 0)
      _exit(255);
    // _exit() skips the exit handlers and stdio buffers inherited from the test process. Only the
    // low 8 bits survive: 256 arrives as 0.
    _exit(child() & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // 255 is kept for a failed switch, so a child returning 255 or -1 is reported as -1 too, as is
  // one ended by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

namespace {

// write() may take only part of the data or be interrupted, so it goes on until nothing is left.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The listener's child: system calls only, as after a fork of a threaded
// process.
int serve_as_other_user(int port, const std::string& reply, int status, int data) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof a;
  int bound = 0;
  if (server >= 0 && bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(server, 64) == 0 &&
      getsockname(server, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    bound = ntohs(a.sin_port);
  // Sent in either case: 0 tells the parent that the listener could not be set up. With port 0 the
  // number comes from getsockname().
  write_all(status, reinterpret_cast<const char*>(&bound), sizeof bound);
  close(status);
  if (bound == 0) return 1;
  for (;;) {
    int c = accept(server, nullptr, nullptr);
    if (c < 0) continue;
    // A client silent for a second is dropped, since connections are taken one at a time and the
    // next would wait behind it.
    timeval limit{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[16384];
    // The end of a request's head may fall across two reads.
    char last[4] = {};
    bool answered = false;
    for (ssize_t n; (n = read(c, buffer, sizeof buffer)) > 0;) {
      // Passed on before any reply, so the request is already in the pipe when the client sees its
      // answer; received() may still lag until the reader thread has run.
      write_all(data, buffer, static_cast<size_t>(n));
      for (ssize_t i = 0; i < n && !answered; ++i) {
        last[0] = last[1];
        last[1] = last[2];
        last[2] = last[3];
        last[3] = buffer[i];
        // `last` slides over the stream, so a head ending in "\r\n" in one read and "\r\n" in the
        // next is found. One reply is sent per connection, and reading goes on after it.
        if (!reply.empty() && std::memcmp(last, "\r\n\r\n", 4) == 0) {
          write_all(c, reply.data(), reply.size());
          answered = true;
        }
      }
    }
    close(c);
  }
}

}  // namespace

OtherUserListener::OtherUserListener(int port, std::string reply) {
  int status[2], data[2];
  if (pipe2(status, O_CLOEXEC) != 0) return;
  if (pipe2(data, O_CLOEXEC) != 0) {
    close(status[0]);
    close(status[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(status[0]);
    close(data[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        setresuid(NOBODY, NOBODY, NOBODY) != 0)
      _exit(255);
    _exit(serve_as_other_user(port, reply, status[1], data[1]));
  }
  // The parent must give up its write ends, or the reads below would not see the end of the pipes
  // once the child is gone.
  close(status[1]);
  close(data[1]);
  data_ = data[0];
  int bound = 0;
  // Blocks until the child listens or has failed, so port() is settled when the constructor
  // returns.
  if (pid_ > 0 && read(status[0], &bound, sizeof bound) == static_cast<ssize_t>(sizeof bound)) port_ = bound;
  close(status[0]);
  reader_ = std::thread([this] {
    char buffer[16384];
    for (ssize_t n; (n = read(data_, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      std::lock_guard lock(mutex_);
      received_.append(buffer, static_cast<size_t>(n));
    }
  });
}

OtherUserListener::~OtherUserListener() {
  // The order matters: the child's death ends the reader's read(), the join then returns, and only
  // after that is the descriptor closed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (data_ >= 0) close(data_);
}

std::string OtherUserListener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace velatone::testing
