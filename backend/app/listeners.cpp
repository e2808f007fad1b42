/*
 * Gathers the loopback TCP sockets the service accepts on. They are either taken from inherited
 * descriptors and checked one by one, or bound here for IPv4 and IPv6 on one port. It also takes
 * over the local stream socket to the starting window and sends one text over it. A bad handed
 * descriptor throws BadListeners before its environment variable is unset, while a failed bind
 * comes back as an empty optional.
 */
#include "app/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace velatone::app {

namespace {

// Descriptors 0, 1 and 2 are the standard streams, so handed ones start after them.
constexpr int FIRST_HANDED_FD = 3;
// Bounds the loop over handed descriptors: a count of 16 covers descriptors 3 to 18, and 17 is
// refused.
constexpr int MOST_HANDED = 16;

// A failed query answers -1, which equals none of the values the callers compare with, so it fails
// their checks like a wrong value.
int socket_option(int fd, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, name, &value, &size) != 0) return -1;
  return value;
}

// The loopback port `fd` is bound to, or 0 when its address is not a
// loopback one.
int loopback_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127 ? ntohs(a.sin_port) : 0;
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr) ? ntohs(a.sin6_port) : 0;
  }
  return 0;
}

// Why handed descriptor `fd` cannot be served on, or empty.
std::string unusable(int fd) {
  const std::string name = "descriptor " + std::to_string(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return name + " is not open";
  if (!S_ISSOCK(st.st_mode)) return name + " is not a socket";
  int domain = socket_option(fd, SO_DOMAIN);
  if ((domain != AF_INET && domain != AF_INET6) || socket_option(fd, SO_TYPE) != SOCK_STREAM ||
      socket_option(fd, SO_PROTOCOL) != IPPROTO_TCP)
    return name + " is not a TCP socket";
  if (socket_option(fd, SO_ACCEPTCONN) != 1) return name + " is not listening";
  if (loopback_port(fd) == 0) return name + " is not bound to a loopback address";
  return {};
}

// A listening socket on the loopback address of `family` (AF_INET or
// AF_INET6) and `port`; -1 with errno set when it cannot be made.
int listen_on(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof a;
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, SOMAXCONN) != 0) {
    // close may change errno, and bind_loopback reads it to tell a machine without IPv6 loopback
    // from a port that is taken.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The machine has no IPv6 loopback: no IPv6 at all, or none on lo.
bool no_ipv6_loopback(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

}  // namespace

std::optional<Listeners> handed_listeners() {
  const char* raw = std::getenv(LISTEN_FDS_VARIABLE);
  if (!raw) return std::nullopt;
  const std::string text = raw;
  int count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars skips no blanks and takes no plus sign, and the end check refuses trailing text:
  // "2" passes, while "2x", " 2" and "0" do not.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || count < 1 || count > MOST_HANDED)
    throw BadListeners(std::string(LISTEN_FDS_VARIABLE) + " is not a count of sockets: " + text);
  Listeners out;
  for (int fd = FIRST_HANDED_FD; fd < FIRST_HANDED_FD + count; ++fd) {
    if (std::string why = unusable(fd); !why.empty()) throw BadListeners("handed " + why);
    const int port = loopback_port(fd);
    // out.port is 0 only before the first socket, since unusable() has already refused a socket
    // whose port reads as 0.
    if (out.port != 0 && port != out.port) throw BadListeners("the handed sockets listen on different ports");
    out.port = port;
    out.fds.push_back(fd);
  }
  for (int fd : out.fds) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  unsetenv(LISTEN_FDS_VARIABLE);
  return out;
}

std::optional<int> handed_page_channel() {
  const char* raw = std::getenv(PAGE_FD_VARIABLE);
  if (!raw) return std::nullopt;
  const std::string text = raw;
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd < FIRST_HANDED_FD)
    throw BadListeners(std::string(PAGE_FD_VARIABLE) + " is not a descriptor: " + text);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || socket_option(fd, SO_DOMAIN) != AF_UNIX ||
      socket_option(fd, SO_TYPE) != SOCK_STREAM)
    throw BadListeners("handed descriptor " + text + " is not a local stream socket");
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  unsetenv(PAGE_FD_VARIABLE);
  return fd;
}

void tell_window(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the process. A send may take only part of the text, so the loop goes on from `sent`.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Reached after success and failure alike, so the caller must not use the descriptor again.
  close(fd);
}

std::optional<Listeners> bind_loopback(int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  // With port 0 the free port found on 127.0.0.1 may be taken on [::1]:
  // another is tried then.
  for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt) {
    Listeners out;
    int v4 = listen_on(AF_INET, port);
    if (v4 < 0) return std::nullopt;
    out.fds.push_back(v4);
    // With port 0 the kernel has chosen the port; it is read back so that the IPv6 socket asks for
    // the same one.
    out.port = loopback_port(v4);
    int v6 = listen_on(AF_INET6, out.port);
    if (v6 >= 0) {
      out.fds.push_back(v6);
      return out;
    }
    // errno is still the one listen_on left, so nothing may be called in between. Without an IPv6
    // loopback the IPv4 socket alone is a success.
    if (no_ipv6_loopback(errno)) return out;
    // The IPv4 socket is given up before another try, because both must share a port. With a fixed
    // port there is no second try and the answer is none.
    close_listeners(out);
  }
  return std::nullopt;
}

void close_listeners(Listeners& listeners) {
  for (int fd : listeners.fds) close(fd);
  // Emptying the list keeps a second call from closing descriptor numbers that may have been
  // reused.
  listeners.fds.clear();
}

}  // namespace velatone::app
