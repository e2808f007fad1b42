// Built with -fno-access-control: the library keeps its running flag and
// its serving of an accepted connection private; the accept loop below
// sets the one and hands connections on to the other.
#include "app/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace velatone::app {

namespace {

// Accept errors that concern one connection or pass by themselves.
bool passing(int error) {
  return error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO || error == EPERM ||
         error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET ||
         error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
}

// Out of descriptors or memory for a moment: accepting goes on shortly.
bool exhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

}  // namespace

HttpServer::HttpServer() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
  stop();
  if (wake_ >= 0) close(wake_);
}

bool HttpServer::serve(std::vector<int> listeners, Admit admit, Idle idle, std::chrono::milliseconds idle_every) {
  if (listeners.empty() || wake_ < 0) return false;
  std::vector<pollfd> watched;
  for (int fd : listeners) watched.push_back({fd, POLLIN, 0});
  watched.push_back({wake_, POLLIN, 0});
  // The library serves a connection's requests while its own listening
  // socket is set; it is never used otherwise.
  svr_sock_ = listeners.front();
  is_running_ = true;
  bool ok = true;
  {
    std::unique_ptr<httplib::TaskQueue> tasks(new_task_queue());
    auto next_idle = std::chrono::steady_clock::now() + idle_every;
    while (!stopping_) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_idle - std::chrono::steady_clock::now());
      int ready = poll(watched.data(), watched.size(), static_cast<int>(std::max<long long>(0, wait.count())));
      if (std::chrono::steady_clock::now() >= next_idle) {
        if (idle) idle();
        next_idle = std::chrono::steady_clock::now() + idle_every;
      }
      if (ready < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      if (ready <= 0) continue;
      for (size_t i = 0; i + 1 < watched.size(); ++i) {
        if (watched[i].revents & (POLLERR | POLLNVAL)) {
          ok = false;
          stopping_ = true;
          break;
        }
        if (!(watched[i].revents & POLLIN)) continue;
        int sock = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
          if (exhausted(errno)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          } else if (!passing(errno)) {
            ok = false;
            stopping_ = true;
            break;
          }
          continue;
        }
        if (admit && !admit(sock)) {
          close(sock);
          continue;
        }
        // Replies go out as soon as they are written.
        int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        timeval read_limit{static_cast<time_t>(read_timeout_sec_), static_cast<suseconds_t>(read_timeout_usec_)};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
        timeval write_limit{static_cast<time_t>(write_timeout_sec_), static_cast<suseconds_t>(write_timeout_usec_)};
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
        tasks->enqueue([this, sock] { process_and_close_socket(sock); });
      }
    }
    // Kept-alive connections see the server gone and end after their
    // current request.
    svr_sock_ = INVALID_SOCKET;
    tasks->shutdown();
  }
  for (int fd : listeners) close(fd);
  if (idle) idle();
  is_running_ = false;
  return ok;
}

void HttpServer::stop() {
  if (stopping_.exchange(true) || wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  fcntl(sock, F_SETFD, FD_CLOEXEC);
  return httplib::Server::process_and_close_socket(sock);
}

}  // namespace velatone::app
