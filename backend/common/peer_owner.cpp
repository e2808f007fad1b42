#include "common/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "common/files.h"

namespace velatone {

namespace {

// An address in its IPv6 form: an IPv4 address mapped (::ffff:a.b.c.d).
using Bytes16 = std::array<unsigned char, 16>;

std::optional<Bytes16> parse_address(const std::string& text) {
  Bytes16 out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool is_mapped_v4(const Bytes16& a) {
  static constexpr unsigned char PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), PREFIX, 12) == 0;
}

// What a socket's entry tells: it is open while a program holds it (an
// inode) and it holds a connection; its user is told while a program holds
// it, and after its close where the kernel keeps its maker (a kernel that
// keeps none reports root, as it does for a connection in TIME_WAIT).
PeerSocket described(int state, unsigned long uid, unsigned long inode) {
  PeerSocket socket;
  if (state == TCP_LISTEN) return socket;
  socket.open = inode != 0 && state != TCP_TIME_WAIT && state != TCP_CLOSE;
  if (inode != 0 || uid != 0) socket.owner = static_cast<uid_t>(uid);
  return socket;
}

struct Ends {
  Bytes16 peer{}, local{};
  int peer_port = 0, local_port = 0;
};

std::optional<Ends> parse_ends(const Endpoint& peer, const Endpoint& local) {
  auto p = parse_address(peer.address), l = parse_address(local.address);
  if (!p || !l || peer.port <= 0 || peer.port > 65535 || local.port <= 0 || local.port > 65535) return std::nullopt;
  return Ends{*p, *l, peer.port, local.port};
}

// The addresses of a diagnostics reply in their IPv6 form.
Bytes16 reply_address(int family, const __be32* words) {
  Bytes16 out{};
  if (family == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, words, 4);
  } else {
    std::memcpy(out.data(), words, 16);
  }
  return out;
}

// Sends the kernel one question about the TCP sockets of `family` in the
// states `states`; `fill` completes it. A dump asks for every match.
bool ask(int fd, int family, unsigned states, bool dump, unsigned seq,
         const std::function<void(inet_diag_req_v2&)>& fill) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.header.nlmsg_seq = seq;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = static_cast<__u8>(family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = states;
  fill(r);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// One exact lookup in one family's table: the socket whose own end is
// `own`:`own_port` and whose other end is `other`:`other_port`, or none when
// the kernel names no such socket.
std::optional<PeerSocket> ask_kernel(int fd, int family, const Bytes16& own, int own_port, const Bytes16& other,
                                     int other_port, unsigned seq) {
  bool sent = ask(fd, family, ~0u, false, seq, [&](inet_diag_req_v2& r) {
    r.id.idiag_sport = htons(static_cast<uint16_t>(own_port));
    r.id.idiag_dport = htons(static_cast<uint16_t>(other_port));
    const size_t size = family == AF_INET ? 4 : 16;
    const size_t from = family == AF_INET ? 12 : 0;
    std::memcpy(r.id.idiag_src, own.data() + from, size);
    std::memcpy(r.id.idiag_dst, other.data() + from, size);
    r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  });
  if (!sent) return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // an answer to an earlier question
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // not found (an error message), or cut short
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The lookup may fall back on a listening socket: only the very
      // connection counts.
      if (ntohs(found->id.idiag_sport) != own_port || ntohs(found->id.idiag_dport) != other_port ||
          reply_address(found->idiag_family, found->id.idiag_src) != own ||
          reply_address(found->idiag_family, found->id.idiag_dst) != other || found->idiag_state == TCP_LISTEN)
        return std::nullopt;
      return described(found->idiag_state, found->idiag_uid, found->idiag_inode);
    }
  }
}

// Adds the listeners on `port` of one family that take loopback
// connections; false when the kernel's answer cannot be had.
bool dump_listeners(int fd, int family, int port, unsigned seq, std::vector<unsigned long>& inodes) {
  // Given the port, the kernel skips listeners on other ports.
  if (!ask(fd, family, 1u << TCP_LISTEN, true, seq,
           [&](inet_diag_req_v2& r) { r.id.idiag_sport = htons(static_cast<uint16_t>(port)); }))
    return false;
  static const Bytes16 any{}, loopback = *parse_address("127.0.0.1"), mapped_any = *parse_address("0.0.0.0");
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (found->idiag_state != TCP_LISTEN || ntohs(found->id.idiag_sport) != port) continue;
      Bytes16 at = reply_address(found->idiag_family, found->id.idiag_src);
      bool takes_loopback = found->idiag_family == AF_INET ? at == loopback || at == mapped_any
                                                           : at == any || at == loopback;
      if (takes_loopback) inodes.push_back(found->idiag_inode);
    }
  }
}

// A /proc/net/tcp address, "0100007F:1435", in its IPv6 form.
std::optional<std::pair<Bytes16, int>> table_address(std::string_view text, bool v6) {
  const size_t colon = text.find(':');
  const size_t hex_size = v6 ? 32 : 8;
  if (colon != hex_size || text.size() != colon + 5) return std::nullopt;
  Bytes16 out{};
  if (!v6) out[10] = out[11] = 0xff;
  // Each group of eight digits is one 32-bit word of the address as it
  // lies in memory, printed as a number.
  for (size_t w = 0; w < hex_size / 8; ++w) {
    char digits[9] = {};
    std::memcpy(digits, text.data() + 8 * w, 8);
    char* end = nullptr;
    uint32_t word = static_cast<uint32_t>(std::strtoul(digits, &end, 16));
    if (end != digits + 8) return std::nullopt;
    std::memcpy(out.data() + (v6 ? 4 * w : 12), &word, 4);
  }
  char port[5] = {};
  std::memcpy(port, text.data() + colon + 1, 4);
  char* end = nullptr;
  int p = static_cast<int>(std::strtol(port, &end, 16));
  if (end != port + 4) return std::nullopt;
  return std::make_pair(out, p);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<PeerSocket> peer_by_diagnostics(const Endpoint& peer, const Endpoint& local) {
  auto ends = parse_ends(peer, local);
  if (!ends) return PeerSocket{};  // no address: no such socket
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval limit{1, 0};  // the kernel answers at once; never hang a request on it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  unsigned seq = 1;
  // An IPv4 address may be held by an IPv4 socket or by an IPv6 one as a
  // mapped address.
  auto find = [&](const Bytes16& own, int own_port, const Bytes16& other, int other_port) {
    std::optional<PeerSocket> found;
    if (is_mapped_v4(own) && is_mapped_v4(other))
      found = ask_kernel(fd, AF_INET, own, own_port, other, other_port, seq++);
    if (!found) found = ask_kernel(fd, AF_INET6, own, own_port, other, other_port, seq++);
    return found;
  };
  std::optional<PeerSocket> found = find(ends->peer, ends->peer_port, ends->local, ends->local_port);
  // Not named: gone, when the kernel names this process's own end.
  if (!found && find(ends->local, ends->local_port, ends->peer, ends->peer_port)) found = PeerSocket{};
  close(fd);
  return found;
}

SocketTables read_socket_tables() {
  SocketTables tables;
  for (bool v6 : {false, true}) {
    try {
      (v6 ? tables.v6 : tables.v4) = read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    } catch (const std::exception&) {
      // No such table (IPv6 turned off): the other one may still tell.
    }
  }
  return tables;
}

std::vector<PeerSocket> peers_in_tables(const SocketTables& tables,
                                        const std::vector<std::pair<Endpoint, Endpoint>>& ends) {
  std::vector<PeerSocket> out(ends.size());
  std::vector<bool> found(ends.size());
  // The sockets looked for by their own end and other end.
  auto key = [](const Bytes16& own, int own_port, const Bytes16& other, int other_port) {
    std::string k(reinterpret_cast<const char*>(own.data()), own.size());
    k.append(reinterpret_cast<const char*>(other.data()), other.size());
    k += std::to_string(own_port) + ":" + std::to_string(other_port);
    return k;
  };
  std::map<std::string, std::vector<size_t>> wanted;
  for (size_t i = 0; i < ends.size(); ++i)
    if (auto e = parse_ends(ends[i].first, ends[i].second))
      wanted[key(e->peer, e->peer_port, e->local, e->local_port)].push_back(i);
  if (wanted.empty()) return out;
  for (bool v6 : {false, true}) {
    std::string_view table = v6 ? tables.v6 : tables.v4;
    size_t start = table.find('\n');  // the first line names the columns
    while (start != std::string_view::npos && start < table.size()) {
      size_t end = table.find('\n', start + 1);
      std::string_view line = table.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
      start = end;
      std::vector<std::string_view> f = fields(line);
      if (f.size() < 10) continue;
      auto own = table_address(f[1], v6), other = table_address(f[2], v6);
      if (!own || !other) continue;
      auto it = wanted.find(key(own->first, own->second, other->first, other->second));
      if (it == wanted.end()) continue;
      std::string state(f[3]), uid(f[7]), inode(f[9]);
      char* e1 = nullptr;
      char* e2 = nullptr;
      char* e3 = nullptr;
      long st = std::strtol(state.c_str(), &e1, 16);
      unsigned long owner = std::strtoul(uid.c_str(), &e2, 10);
      unsigned long node = std::strtoul(inode.c_str(), &e3, 10);
      if (*e1 || *e2 || *e3) continue;
      for (size_t i : it->second)
        if (!found[i]) {
          found[i] = true;
          out[i] = described(static_cast<int>(st), owner, node);
        }
    }
  }
  return out;
}

std::optional<uid_t> peer_owner(const Endpoint& peer, const Endpoint& local) {
  auto told = peer_by_diagnostics(peer, local);
  PeerSocket socket = told ? *told : peers_in_tables(read_socket_tables(), {{peer, local}}).front();
  return socket.open ? socket.owner : std::nullopt;
}

std::optional<std::vector<unsigned long>> loopback_listeners(int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<unsigned long> inodes;
  bool asked = dump_listeners(fd, AF_INET, port, 1, inodes) && dump_listeners(fd, AF_INET6, port, 2, inodes);
  close(fd);
  if (!asked) return std::nullopt;
  return inodes;
}

std::optional<uid_t> server_owner(const Endpoint& server, const Endpoint& local, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (auto owner = peer_owner(server, local)) return owner;
    if (std::chrono::steady_clock::now() + pause > deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace velatone
