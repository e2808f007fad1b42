// Which local user holds the other end of a loopback TCP connection, so the
// web service answers, and the application talks to, the user who runs it
// alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velatone {

// One end of a TCP connection: a numeric IPv4 or IPv6 address and a port.
struct Endpoint {
  std::string address;
  int port = 0;
};

// The owner of the socket whose own end is `peer` and whose other end is
// `local`. Asked of the kernel's socket diagnostics (no privilege needed),
// else read from /proc/net/tcp and tcp6; an IPv6 socket that reached an
// IPv4 address is found under its mapped address. None when there is no
// such socket or its owner cannot be told: a listening socket, one in
// TIME_WAIT, or one that its program has already closed.
std::optional<uid_t> peer_owner(const Endpoint& peer, const Endpoint& local);

// The owner of the server end of a connection this process made from
// `local` to `server`: peer_owner with the ends swapped. A connection the
// server has not accepted yet has no owner to tell, so the question is asked
// again until `wait` has passed; none when it cannot be told by then.
std::optional<uid_t> server_owner(const Endpoint& server, const Endpoint& local, std::chrono::milliseconds wait);

// The inodes of the TCP sockets that listen on `port` at an address that
// takes connections to 127.0.0.1 (127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1),
// asked of the kernel's socket diagnostics, which walk the listeners alone
// (reading /proc/net/tcp walks every connection of the machine). None when
// the kernel cannot be asked.
std::optional<std::vector<unsigned long>> loopback_listeners(int port);

namespace detail {

// The two ways of asking, each on its own.
std::optional<uid_t> owner_from_sock_diag(const Endpoint& peer, const Endpoint& local);
std::optional<uid_t> owner_from_proc(const Endpoint& peer, const Endpoint& local);

// The owner as a table in the form of /proc/net/tcp (`v6` false) or
// /proc/net/tcp6 (`v6` true) lists it.
std::optional<uid_t> owner_in_table(std::string_view table, bool v6, const Endpoint& peer, const Endpoint& local);

}  // namespace detail
}  // namespace velatone
