/*
 * Holds the engine's listening sockets, passes its secrets to the window, limits its restarts and
 * notices when it hangs. The sockets are opened once and recognised later by inode, which is how
 * owner() tells them from another program's. The page channel is a socket pair whose window end
 * read_page_secrets() reads against a deadline. RestartRule and watch_until_hung() keep to the
 * times they are given and start or stop nothing themselves.
 */
#include "core/engine_supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/engine_proof.h"
#include "common/files.h"
#include "common/json.h"
#include "common/peer_owner.h"

namespace velatone::host {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A listening socket on `addr`, moved above descriptor 9.
int listen_on(const sockaddr* addr, socklen_t size, bool v6, const char* name) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(errno, std::string("cannot make a socket for ") + name);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Without this the IPv6 socket could also claim IPv4 addresses and clash with the IPv4 socket on
  // the same port.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (bind(fd, addr, size) != 0 || listen(fd, SOMAXCONN) != 0) {
    // close() may change errno, so the cause is saved first.
    int e = errno;
    close(fd);
    fail(e, std::string("cannot listen on ") + name);
  }
  // The copy takes the lowest free descriptor from 10 up, and the low original is then closed.
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (high < 0) fail(errno, std::string("cannot keep the socket for ") + name);
  return high;
}

// Whether this machine has IPv6 loopback: ::1 can be bound.
bool has_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port stays 0, so the kernel picks a free one and a busy port cannot be mistaken for
  // missing IPv6.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

ListenSockets ListenSockets::open(int port) {
  ListenSockets s;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(static_cast<uint16_t>(port));
  std::string v4_name = "127.0.0.1:" + std::to_string(port);
  s.fds_.push_back(listen_on(reinterpret_cast<sockaddr*>(&v4), sizeof v4, false, v4_name.c_str()));
  socklen_t size = sizeof v4;
  // For port 0 the kernel has chosen the number; it is read back here so that the IPv6 socket can
  // ask for the same one.
  getsockname(s.fds_[0], reinterpret_cast<sockaddr*>(&v4), &size);
  s.port_ = ntohs(v4.sin_port);
  if (has_ipv6_loopback()) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<uint16_t>(s.port_));
    std::string v6_name = "[::1]:" + std::to_string(s.port_);
    s.fds_.push_back(listen_on(reinterpret_cast<sockaddr*>(&v6), sizeof v6, true, v6_name.c_str()));
  }
  for (int fd : s.fds_) {
    struct stat st {};
    if (fstat(fd, &st) == 0) s.inodes_.push_back(st.st_ino);
  }
  return s;
}

ListenSockets::ListenSockets(ListenSockets&& other) noexcept { *this = std::move(other); }

ListenSockets& ListenSockets::operator=(ListenSockets&& other) noexcept {
  if (this != &other) {
    close_all();
    fds_ = std::move(other.fds_);
    inodes_ = std::move(other.inodes_);
    port_ = other.port_;
    // The source must forget its descriptors, or its destructor would close sockets that now
    // belong here.
    other.fds_.clear();
  }
  return *this;
}

ListenSockets::~ListenSockets() { close_all(); }

void ListenSockets::close_all() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    // Marking each entry -1 makes a second call harmless: the number may by then belong to another
    // file.
    fd = -1;
  }
}

PortOwner ListenSockets::owner(bool child_running) const {
  auto listeners = loopback_listeners(port_);
  // Without the kernel's answer the sockets are taken to be ours: nothing
  // else can listen on the port while they are open.
  if (listeners)
    for (unsigned long inode : *listeners)
      if (std::find(inodes_.begin(), inodes_.end(), inode) == inodes_.end()) return PortOwner::other;
  return child_running ? PortOwner::child : PortOwner::none;
}

std::optional<std::chrono::steady_clock::duration> RestartRule::allow(std::chrono::steady_clock::time_point now) {
  const int earlier = used(now);
  if (earlier >= limit_) return std::nullopt;
  times_.push_back(now);
  // With the defaults, 0, 1 and 2 earlier restarts give 1, 2 and 4 s, and a fourth within the
  // window is refused above. The cap of 30 keeps the shift within range for large limits.
  return first_pause_ * (1LL << std::min(earlier, 30));
}

// Forgetting stops at the first recent entry, so times must be passed in ascending order. A
// restart exactly `window_` old no longer counts.
int RestartRule::used(std::chrono::steady_clock::time_point now) {
  while (!times_.empty() && now - times_.front() >= window_) times_.pop_front();
  return static_cast<int>(times_.size());
}

PageChannel PageChannel::open() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail(errno, "cannot make the page channel");
  PageChannel channel;
  channel.window_ = ends[0];
  channel.engine_ = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  int e = errno;
  close(ends[1]);
  if (channel.engine_ < 0) fail(e, "cannot keep the page channel");
  return channel;
}

PageChannel::PageChannel(PageChannel&& other) noexcept { *this = std::move(other); }

PageChannel& PageChannel::operator=(PageChannel&& other) noexcept {
  if (this != &other) {
    this->~PageChannel();
    window_ = std::exchange(other.window_, -1);
    engine_ = std::exchange(other.engine_, -1);
  }
  return *this;
}

PageChannel::~PageChannel() {
  if (window_ >= 0) close(window_);
  close_engine_end();
  window_ = -1;
}

void PageChannel::close_engine_end() {
  if (engine_ >= 0) close(engine_);
  engine_ = -1;
}

std::optional<PageSecrets> read_page_secrets(int fd, std::chrono::milliseconds limit) {
  constexpr size_t kMost = 4096;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  Json message;
  for (;;) {
    // The text may arrive in pieces, so it is parsed afresh after each read; with exceptions off,
    // an incomplete object merely fails the test below and the loop reads on.
    message = Json::parse(text, nullptr, false);
    if (message.is_object()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The size is tested before a read of at most 1024 bytes, so the text can grow to 4096 + 1024
    // = 5120 bytes.
    if (left.count() <= 0 || text.size() > kMost) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    // The time left is worked out anew from the fixed deadline, so interruptions do not lengthen
    // the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;  // closed before a whole message
    text.append(buf, static_cast<size_t>(n));
  }
  auto text_of = [&](const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PageSecrets secrets{text_of("engine"), text_of("key"), text_of("page")};
  const std::string& engine = secrets.engine;
  // The 130 digits are the prefix "04" and two coordinates of 64 digits each, starting at 2 and
  // 66.
  const bool point = engine.size() == 130 && engine.rfind("04", 0) == 0 &&
                     app::secret_form(engine.substr(2, 64)) && app::secret_form(engine.substr(66));
  if (!point || !app::secret_form(secrets.key) || !app::secret_form(secrets.page)) return std::nullopt;
  return secrets;
}

bool watch_until_hung(const HealthWatch& watch) {
  auto last_answer = watch.now();
  const auto limit = std::chrono::duration<double>(watch.hung_after);
  while (!watch.stop()) {
    if (watch.probe()) last_answer = watch.now();
    // The engine may have been replaced during the probe; its silence must not then be reported as
    // a hang.
    if (watch.stop()) return false;
    // If every probe fails at once, with the default 3 s interval, the eleventh, 30 s after the
    // start, reports the hang.
    if (watch.now() - last_answer >= limit) return true;
    watch.sleep(watch.interval);
  }
  return false;
}

}  // namespace velatone::host
