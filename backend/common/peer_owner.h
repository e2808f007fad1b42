// Which local user holds the other end of a loopback TCP connection, so the
// web service answers, and the application talks to, the user who runs it
// alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velatone {

// One end of a TCP connection: a numeric IPv4 or IPv6 address and a port.
struct Endpoint {
  std::string address;
  int port = 0;
};

// What the kernel tells of the socket at the far end of a connection.
struct PeerSocket {
  // Its user, where that can be told: always while a program holds it; once
  // its program has closed it, where the kernel still keeps its maker (it
  // then reports a user other than root).
  std::optional<uid_t> owner;
  // A program still holds it (its connection is live).
  bool open = false;
};

// The socket whose own end is `peer` and whose other end is `local`, where
// `local` is this process's end of the connection, as the kernel's socket
// diagnostics tell it: a few questions, whatever the number of sockets on
// the machine. No `owner` when there is no such socket (it is gone, or was
// never there). None when the diagnostics cannot be asked here: they do not
// know this process's own end either. An IPv6 socket that reached an IPv4
// address is found under its mapped address.
std::optional<PeerSocket> peer_by_diagnostics(const Endpoint& peer, const Endpoint& local);

// The machine's TCP socket tables as /proc/net/tcp (`v4`) and
// /proc/net/tcp6 (`v6`) list them: every socket of the machine, so reading
// them takes time in proportion to all the connections of all users. A
// table that cannot be read is empty.
struct SocketTables {
  std::string v4, v6;
};
SocketTables read_socket_tables();

// The sockets of `ends` (each a peer and this process's end, as for
// peer_by_diagnostics) in `tables`, in one pass over them.
std::vector<PeerSocket> peers_in_tables(const SocketTables& tables,
                                        const std::vector<std::pair<Endpoint, Endpoint>>& ends);

// The owner of the open socket whose own end is `peer` and whose other end
// is `local` (this process's end): asked of the socket diagnostics, and read
// from the socket tables only where those cannot be asked. None when there
// is no such open socket.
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

}  // namespace velatone
