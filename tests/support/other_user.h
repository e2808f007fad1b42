// Runs a piece of a test as another local user ("nobody"), the way a second
// account on the same machine would try to reach what we keep. Only a
// process running as root can switch; tests skip with a message otherwise.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velatone::testing {

// Why another user cannot be played here, or none when it can.
std::optional<std::string> other_user_unavailable();

// Runs `child` in a forked process switched to the user and group
// "nobody" (65534, no supplementary groups) and returns its result, or -1
// when the process could not be made or switched. The child may use plain
// system calls only (open, read, socket, connect, write): prepare every
// string and buffer it needs before the call.
int as_other_user(const std::function<int()>& child);

// A server of another local user: a child process switched to "nobody"
// listens on 127.0.0.1:`port` (0 for a free one), reads every connection
// to its end, one at a time, and hands all it reads to this process. It
// answers each request's head with `reply` when that is not empty, else it
// stays silent. Ends (killed) with the object.
class OtherUserListener {
 public:
  OtherUserListener(int port, std::string reply);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  // Whether it listens; port() is then its port.
  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Every byte its connections sent so far.
  std::string received() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int data_ = -1;
  mutable std::mutex mutex_;
  std::string received_;
  std::thread reader_;
};

}  // namespace velatone::testing
