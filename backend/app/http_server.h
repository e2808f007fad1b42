// The service's HTTP server: cpp-httplib's request handling on listening
// sockets of our own (any number of them), with each accepted connection
// close-on-exec and judged on the accepting thread before anything of it is
// read, or, where that takes long, on a thread of its own that decides on
// the connections put off a batch at a time. A kept-alive connection waits
// for its next request in one poll() with the whole keep-alive time (the
// library's own wait wakes every 10 ms).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace velatone::app {

class HttpServer : public httplib::Server {
 public:
  // Decides on an accepted connection before a byte of it is read: serve
  // it, close it at once, or put the decision off to Settle. Runs on the
  // accepting thread.
  enum class Admission { serve, refuse, later };
  using Admit = std::function<Admission(int sock)>;
  // Decides on the connections put off, all those waiting at a time, on a
  // thread of its own: true in the place of each connection to serve.
  // Connections accepted meanwhile go on being admitted.
  using Settle = std::function<std::vector<bool>(const std::vector<int>& socks)>;
  // Called on the accepting thread at least every `idle_every` while it
  // serves, and once more when it stops.
  using Idle = std::function<void()>;

  HttpServer();
  ~HttpServer() override;

  // Serves the listening sockets `listeners` (the server closes its
  // descriptors when it stops) until stop(); each admitted connection is
  // served on the task queue. A connection put off without `settle` is
  // closed. Returns false when accepting failed, true when stopped.
  bool serve(std::vector<int> listeners, Admit admit, Settle settle = nullptr, Idle idle = nullptr,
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

  // Sets the connection's options and serves it on `tasks`.
  void start(int sock, httplib::TaskQueue& tasks);
  // The thread body that settles the connections put off.
  void settle_later(const Settle& settle, httplib::TaskQueue& tasks);

  int wake_ = -1;  // an eventfd that stop() signals
  std::atomic<bool> stopping_{false};
  std::mutex later_mutex_;
  std::condition_variable later_put_;
  std::vector<int> later_;  // connections put off, not yet settled
  bool settling_done_ = false;
};

}  // namespace velatone::app
