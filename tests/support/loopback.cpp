/*
 * Answers HTTP requests from a background thread with canned replies, and gives tests loopback
 * ports and temporary environment values. A serve call stores a reply under its path; a request
 * copies that reply out under the same mutex, and its fields then choose how the body leaves: at
 * once, in paced steps, chunked, stalled or cut short. The constructor waits until the server
 * runs, so a url can be used straight away. The destructor raises a flag that waiting replies
 * poll, then joins the thread.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace velatone::testing {

struct LoopbackServer::Impl {
  // The serve calls fill this by position, so a field added or moved here must be followed there.
  // The body is shared: a reply being sent keeps its bytes alive after a later call replaces the
  // map entry.
  struct Reply {
    std::shared_ptr<const std::string> body;
    size_t sent;
    size_t per_step = 0;  // 0: as fast as it goes
    std::chrono::milliseconds step{1000};
    bool hold = false;      // after `sent` bytes: keep the connection, send nothing
    bool untold = false;    // no size announced: chunked
  };
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::map<std::string, int> hits;
  std::atomic<bool> stopping{false};

  // Waits `d`, or less once the server stops; false then.
  bool pause(std::chrono::milliseconds d) const {
    // Sleeps in slices of 20 ms, so stopping the server waits for about one slice and not for a
    // whole step.
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !stopping;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mutex);
      // Counted before the lookup, so a request answered 404 is a hit too.
      ++hits[req.path];
      auto it = replies.find(req.path);
      if (it == replies.end()) {
        res.status = 404;
        return;
      }
      // Copied so that the lock is dropped before the body goes out; a slow transfer would
      // otherwise block hits() and the serve calls.
      reply = it->second;
    }
    // Tested first because such a reply carries a pace too, and the next case would announce its
    // length.
    if (reply.untold) {
      res.set_chunked_content_provider("application/octet-stream", [this, reply](size_t offset, httplib::DataSink& sink) {
        // With no length announced, the provider itself has to end the body; an empty one ends on
        // the first call.
        if (offset >= reply.body->size()) {
          sink.done();
          return true;
        }
        if (offset > 0 && !pause(reply.step)) return false;
        return sink.write(reply.body->data() + offset, std::min(reply.body->size() - offset, reply.per_step));
      });
      return;
    }
    if (reply.per_step > 0) {
      res.set_content_provider(reply.body->size(), "application/octet-stream",
                               [this, reply](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The first piece goes at once and each later one waits a step:
                                 // 10 bytes at 4 per step leave as 4, 4 and 2, with two waits.
                                 if (offset > 0 && !pause(reply.step)) return false;
                                 return sink.write(reply.body->data() + offset, std::min(length, reply.per_step));
                               });
      return;
    }
    if (reply.hold) {
      res.set_content_provider(reply.body->size(), "application/octet-stream",
                               [this, reply](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Returning true without writing makes httplib ask again at the
                                 // same offset, which keeps the connection open; the 100 ms wait
                                 // keeps that from spinning.
                                 if (offset >= reply.sent) return pause(std::chrono::milliseconds(100));
                                 return sink.write(reply.body->data() + offset, std::min(length, reply.sent - offset));
                               });
      return;
    }
    // A cut at or past the end is no cut; serve() relies on this when it passes the whole size.
    if (reply.sent >= reply.body->size()) {
      res.set_content(*reply.body, "application/octet-stream");
      return;
    }
    // Returning false from the provider makes the server drop the
    // connection before the announced length has gone out.
    res.set_content_provider(reply.body->size(), "application/octet-stream",
                             [reply](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= reply.sent) return false;
                               // With 100 bytes announced and `sent` 30, no more than 30 are
                               // written, and the call at offset 30 gives up.
                               size_t n = std::min(length, reply.sent - offset);
                               return sink.write(reply.body->data() + offset, n);
                             });
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.set_keep_alive_max_count(1);
  impl_->server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, so url() can read it without a lock. The wait
  // below also serves the destructor, as httplib's stop() has no effect on a server that is not
  // running yet.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  // Raised first: a reply waiting in pause() has to let go before the server's thread can be
  // joined.
  impl_->stopping = true;
  impl_->server.stop();
  impl_->thread.join();
}

void LoopbackServer::serve(const std::string& path, const std::string& body) {
  serve_cut(path, body, body.size());
}

void LoopbackServer::serve_cut(const std::string& path, const std::string& body, size_t sent) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = {std::make_shared<const std::string>(body), sent};
}

void LoopbackServer::serve_slow(const std::string& path, const std::string& body, size_t per_step,
                                std::chrono::milliseconds step) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = {std::make_shared<const std::string>(body), body.size(), per_step, step};
}

void LoopbackServer::serve_untold(const std::string& path, const std::string& body, size_t per_second) {
  std::lock_guard lock(impl_->mutex);
  // The pace is `per_second` bytes in steps of one second; `hold` is given only to reach `untold`
  // behind it.
  impl_->replies[path] = {std::make_shared<const std::string>(body), body.size(), per_second, std::chrono::seconds(1),
                          false, true};
}

void LoopbackServer::serve_stalled(const std::string& path, const std::string& body, size_t sent) {
  std::lock_guard lock(impl_->mutex);
  // A `per_step` of 0 makes answer() pass over the paced case and reach the stalled one.
  impl_->replies[path] = {std::make_shared<const std::string>(body), sent, 0, std::chrono::seconds(1), true};
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int LoopbackServer::hits() const {
  std::lock_guard lock(impl_->mutex);
  int n = 0;
  for (const auto& [path, count] : impl_->hits) n += count;
  return n;
}

int LoopbackServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

namespace {

// The range the kernel gives outgoing connections their ports from.
std::pair<int, int> ephemeral_ports() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  // Unless both numbers parse and form a range, Linux's default range is used.
  if (in >> low >> high && low > 0 && low <= high) return {low, high};
  return {32768, 60999};
}

// Whether `port` can be bound on the loopback address of `family`; an
// address the machine lacks counts as free.
bool bindable(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Only EADDRINUSE means taken, so the failure on a machine without ::1 counts as free. errno is
  // read before close() can change it.
  const bool in_use = rc != 0 && errno == EADDRINUSE;
  close(fd);
  return !in_use;
}

}  // namespace

// Outside the ephemeral range, so that no client's outgoing connection is
// given the port between this choice and the program's listen.
int free_port() {
  static const std::pair<int, int> ephemeral = ephemeral_ports();
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> ports(10000, 65535);
  // Draws until a port passes: with the range 32768 to 60999, 40000 is thrown away and 20000 is
  // tried on both families.
  for (;;) {
    const int port = ports(pick);
    if (port >= ephemeral.first && port <= ephemeral.second) continue;
    if (bindable(AF_INET, port) && bindable(AF_INET6, port)) return port;
  }
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

std::string closed_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(free_port()) + path;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv(), which may invalidate the pointer from getenv(). An unset variable
  // leaves old_ without a value, which tells the destructor to remove the variable and not to
  // restore it.
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_, old_->c_str(), 1);
  else
    unsetenv(name_);
}

}  // namespace velatone::testing
