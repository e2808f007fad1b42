// Built with -fno-access-control: the library keeps its running flag and
// its serving of an accepted connection private; the accept loop below
// sets the one and hands connections on to the other.
#include "app/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "diagnostics/activity_log.h"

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

int milliseconds(time_t sec, time_t usec) {
  return static_cast<int>(std::min<long long>(static_cast<long long>(sec) * 1000 + usec / 1000, 1 << 30));
}

// Waits until `fd` is ready for `events` or `ms` milliseconds have passed;
// true when ready (or the other end has gone, which the next call tells).
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&a), &size)
                : getsockname(sock, reinterpret_cast<sockaddr*>(&a), &size);
  char host[NI_MAXHOST] = {};
  if (rc != 0 || getnameinfo(reinterpret_cast<sockaddr*>(&a), size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return;
  ip = host;
  port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// A connection's socket as the library's request handling reads and writes
// it, for the connection's whole life: reads are buffered, and bytes of a
// next request read along with this one stay for it.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, int read_ms, int write_ms) : sock_(sock), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return buffered() || ready(sock_, POLLIN, read_ms_); }
  bool is_writable() const override { return ready(sock_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (size >= buffer_.size()) return is_readable() ? receive(ptr, size) : -1;
      if (!is_readable()) return -1;
      ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  bool buffered() const { return begin_ < end_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = recv(sock_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  int sock_;
  int read_ms_, write_ms_;
  std::array<char, 4096> buffer_{};
  size_t begin_ = 0, end_ = 0;
};

// Waits for the first bytes of the next request on `stream`, sleeping in
// one poll() until they come, the connection closes, `wake` is signalled
// (false) or `keep_alive_ms` has passed (false).
bool next_request(const ConnectionStream& stream, int wake, int keep_alive_ms) {
  if (stream.buffered()) return true;
  pollfd watched[2] = {{stream.socket(), POLLIN, 0}, {wake, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(keep_alive_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = poll(watched, 2, static_cast<int>(std::max<long long>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    // Bytes, or the other end gone: the read tells which.
    return n > 0 && !watched[1].revents;
  }
}

}  // namespace

HttpServer::HttpServer() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
  stop();
  if (wake_ >= 0) close(wake_);
}

bool HttpServer::serve(std::vector<int> listeners, Admit admit, Settle settle, Idle idle,
                       std::chrono::milliseconds idle_every) {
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
    std::thread settler;
    if (settle)
      settler = std::thread([&] { diagnostics::guard_thread("http_settle", [&] { settle_later(settle, *tasks); }); });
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
        Admission admission = admit ? admit(sock) : Admission::serve;
        if (admission == Admission::later && settle) {
          std::lock_guard lock(later_mutex_);
          later_.push_back(sock);
          later_put_.notify_one();
        } else if (admission == Admission::serve) {
          start(sock, *tasks);
        } else {
          close(sock);
        }
      }
    }
    if (settler.joinable()) {
      {
        std::lock_guard lock(later_mutex_);
        settling_done_ = true;
        later_put_.notify_one();
      }
      settler.join();
      for (int sock : later_) close(sock);
      later_.clear();
    }
    // Kept-alive connections see the server gone and end after their
    // current request; those waiting for one end now.
    svr_sock_ = INVALID_SOCKET;
    wake();
    tasks->shutdown();
  }
  for (int fd : listeners) close(fd);
  if (idle) idle();
  is_running_ = false;
  return ok;
}

void HttpServer::start(int sock, httplib::TaskQueue& tasks) {
  // Replies go out as soon as they are written.
  int yes = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  timeval read_limit{static_cast<time_t>(read_timeout_sec_), static_cast<suseconds_t>(read_timeout_usec_)};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  timeval write_limit{static_cast<time_t>(write_timeout_sec_), static_cast<suseconds_t>(write_timeout_usec_)};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
  tasks.enqueue([this, sock] { process_and_close_socket(sock); });
}

void HttpServer::settle_later(const Settle& settle, httplib::TaskQueue& tasks) {
  for (;;) {
    std::vector<int> batch;
    {
      std::unique_lock lock(later_mutex_);
      later_put_.wait(lock, [&] { return settling_done_ || !later_.empty(); });
      if (settling_done_) return;
      batch.swap(later_);
    }
    std::vector<bool> verdicts;
    try {
      verdicts = settle(batch);
    } catch (...) {
      verdicts.clear();  // undecided: closed
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i < verdicts.size() && verdicts[i])
        start(batch[i], tasks);
      else
        close(batch[i]);
    }
  }
}

void HttpServer::stop() {
  if (!stopping_.exchange(true)) wake();
}

void HttpServer::wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  fcntl(sock, F_SETFD, FD_CLOEXEC);
  ConnectionStream stream(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                          milliseconds(write_timeout_sec_, write_timeout_usec_));
  const int keep_alive_ms = milliseconds(keep_alive_timeout_sec_, 0);
  bool ok = false;
  for (size_t left = keep_alive_max_count_;
       svr_sock_ != INVALID_SOCKET && left > 0 && next_request(stream, wake_, keep_alive_ms); --left) {
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed) break;
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

}  // namespace velatone::app
