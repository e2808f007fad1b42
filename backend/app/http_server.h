// The service's HTTP server: cpp-httplib's request handling on listening
// sockets of our own (any number of them), with each accepted connection
// close-on-exec and judged on the accepting thread before anything of it is
// read. A kept-alive connection waits for its next request in one poll()
// with the whole keep-alive time (the library's own wait wakes every 10 ms).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace velatone::app {

class HttpServer : public httplib::Server {
 public:
  // Decides on an accepted connection before a byte of it is read: true
  // serves it, false closes it at once. Runs on the accepting thread.
  using Admit = std::function<bool(int sock)>;
  // Called on the accepting thread at least every `idle_every` while it
  // serves, and once more when it stops.
  using Idle = std::function<void()>;

  HttpServer();
  ~HttpServer() override;

  // Serves the listening sockets `listeners` (the server closes its
  // descriptors when it stops) until stop(); each admitted connection is
  // served on the task queue. Returns false when accepting failed, true
  // when stopped.
  bool serve(std::vector<int> listeners, Admit admit, Idle idle = nullptr,
             std::chrono::milliseconds idle_every = std::chrono::seconds(15));
  // Ends serve(); connections being served end after their current request.
  void stop();

 private:
  // Marks the accepted socket close-on-exec, then serves its requests one
  // after another until it closes, its keep-alive time passes between two
  // requests or the server stops.
  bool process_and_close_socket(socket_t sock) override;
  // Signals wake_: serve() and every connection waiting for its next
  // request see it.
  void wake();

  int wake_ = -1;  // an eventfd that stop() signals
  std::atomic<bool> stopping_{false};
};

}  // namespace velatone::app
