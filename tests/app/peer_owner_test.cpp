/*
 * Opens real TCP connections over loopback and checks which user is reported for the far end, by
 * the socket-diagnostics lookup, by the proc lookup and by peer_owner. In the tests that connect,
 * a Listener supplies a free port, a client connects, accept takes the connection, and peer_of
 * turns the accepted socket into the peer Endpoint passed with the local one. The table parser is
 * also fed fixed proc text, which covers socket states that are awkward to hold on a live
 * connection.
 */
#include "app/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/other_user.h"

namespace velatone::app {
namespace {

// A listening socket on 127.0.0.1 at a free port.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    // The zeroed port asks the kernel for a free one, so getsockname has to follow bind to learn
    // which it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      ADD_FAILURE() << "no listening socket";
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// The far end of an accepted connection, as the service sees it.
Endpoint peer_of(int accepted) {
  // Storage large enough for either family; the family the kernel fills in decides how it is read.
  // Peers of the IPv4 Listener come out as IPv4 even when the client used an IPv6 socket.
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  getpeername(accepted, reinterpret_cast<sockaddr*>(&a), &size);
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return {text, ntohs(v6->sin6_port)};
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return {text, ntohs(v4->sin_port)};
}

// The caller owns the returned descriptor. A failed connect is recorded as a test failure, but the
// descriptor is still returned.
int connect_to(int port, int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // An IPv4-mapped address makes the IPv6 socket speak IPv4. The kernel lists such a client
    // among its IPv6 sockets, so a lookup confined to the IPv4 ones would miss it.
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no connection";
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no connection";
  }
  return fd;
}

// Both ways of asking find this user behind a connection from an IPv4
// socket and from an IPv6 socket that reached the IPv4 address.
TEST(PeerOwner, FindsTheUserOfALiveConnection) {
  Listener server;
  for (int family : {AF_INET, AF_INET6}) {
    // This works before accept on one thread because the kernel completes the handshake in the
    // listen backlog.
    int client = connect_to(server.port, family);
    int accepted = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const Endpoint peer = peer_of(accepted), local{"127.0.0.1", server.port};
    EXPECT_EQ(detail::owner_from_sock_diag(peer, local), geteuid()) << family;
    EXPECT_EQ(detail::owner_from_proc(peer, local), geteuid()) << family;
    EXPECT_EQ(peer_owner(peer, local), geteuid()) << family;

    // Once the client has closed its end, nobody can be told.
    close(client);
    // The accepted end is still open here, so only the client's side has lost its owner.
    EXPECT_EQ(peer_owner(peer, local), std::nullopt) << family;
    close(accepted);
  }
}

// No connection, a listening socket in the peer's place, or an address that
// is no address: none.
TEST(PeerOwner, NoneWithoutThatVeryConnection) {
  Listener server;
  const Endpoint local{"127.0.0.1", server.port};
  EXPECT_EQ(peer_owner({"127.0.0.1", 1}, local), std::nullopt);
  EXPECT_EQ(peer_owner({"127.0.0.1", server.port}, {"127.0.0.1", 1}), std::nullopt);
  // Here the peer is the listening socket itself, which exists but is no connection.
  EXPECT_EQ(peer_owner({"127.0.0.1", server.port}, local), std::nullopt);
  // Host names are not resolved, even one that would lead to loopback.
  EXPECT_EQ(peer_owner({"localhost", 5}, local), std::nullopt);
  EXPECT_EQ(peer_owner({"127.0.0.1", 0}, local), std::nullopt);
}

TEST(PeerOwner, ReadsTheProcTables) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 0100007F:D431 0100007F:1435 01 00000000:00000000 00:00000000 00000000  1001        0 12 1\n"
      "   2: 0100007F:D432 0100007F:1435 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
      "   3: 0100007F:D433 0100007F:1435 04 00000000:00000000 01:00000000 00000000  1002        0 0 3\n"
      "   4: 0100007F:D434 0100007F:1436 01 00000000:00000000 00:00000000 00000000  1003        0 14 1\n";
  const Endpoint local{"127.0.0.1", 0x1435};
  struct Case {
    int port;
    std::optional<uid_t> owner;
  };
  // Only the row in state 01, established, yields its uid. The D432 row shows uid 0, which must
  // not be taken for root.
  for (const Case& c : {Case{0xD431, 1001}, Case{0xD432, std::nullopt},  // TIME_WAIT
                        Case{0xD433, std::nullopt},                      // closed by its program
                        Case{0xD434, std::nullopt},                      // to another port
                        Case{0xD435, std::nullopt}})
    EXPECT_EQ(detail::owner_in_table(v4, false, {"127.0.0.1", c.port}, local), c.owner) << std::hex << c.port;
  // Both addresses match the first row exactly, so only its state 0A can rule it out.
  EXPECT_EQ(detail::owner_in_table(v4, false, {"127.0.0.1", 0x1435}, {"0.0.0.0", 0}), std::nullopt);  // listening

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1435 01 00000000:00000000 "
      "00:00000000 00000000  1004        0 15 1\n";
  // The mapped address in the IPv6 table is found from the plain and the mapped spelling alike.
  EXPECT_EQ(detail::owner_in_table(v6, true, {"127.0.0.1", 0xD431}, local), 1004u);
  EXPECT_EQ(detail::owner_in_table(v6, true, {"::ffff:127.0.0.1", 0xD431}, local), 1004u);
  EXPECT_EQ(detail::owner_in_table("", true, {"127.0.0.1", 0xD431}, local), std::nullopt);
  EXPECT_EQ(detail::owner_in_table("header\n   0: short\n", false, {"127.0.0.1", 0xD431}, local), std::nullopt);
}

// A connection made by another local account is told apart, by both ways.
TEST(PeerOwner, TellsAnotherUser) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  Listener server;
  const int port = server.port;
  // The client can return only 0 or 1, so this value shows that no result was stored.
  int code = -2;
  // The client blocks in read until the accepted end closes, so it needs its own thread while this
  // one accepts and looks it up.
  std::thread other([&] {
    code = testing::as_other_user([port] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
      char c;
      (void)read(fd, &c, 1);  // held open until the other end closes
      return 0;
    });
  });
  int accepted = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const Endpoint peer = peer_of(accepted), local{"127.0.0.1", port};
  EXPECT_EQ(detail::owner_from_sock_diag(peer, local), 65534u);
  EXPECT_EQ(detail::owner_from_proc(peer, local), 65534u);
  // Closing must come before join: it ends the client's read, without which the thread would not
  // finish.
  close(accepted);
  other.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velatone::app
