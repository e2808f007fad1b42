#include "common/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/own_server.h"
#include "support/other_user.h"
#include "support/wait.h"

namespace velatone {
namespace {

// A listening socket on 127.0.0.1 at a free port.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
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

int connect_to(int port, int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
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
    int client = connect_to(server.port, family);
    int accepted = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const Endpoint peer = peer_of(accepted), local{"127.0.0.1", server.port};
    auto told = peer_by_diagnostics(peer, local);
    ASSERT_TRUE(told) << family;
    EXPECT_TRUE(told->open) << family;
    EXPECT_EQ(told->owner, geteuid()) << family;
    PeerSocket listed = peers_in_tables(read_socket_tables(), {{peer, local}}).front();
    EXPECT_TRUE(listed.open) << family;
    EXPECT_EQ(listed.owner, geteuid()) << family;
    EXPECT_EQ(peer_owner(peer, local), geteuid()) << family;

    // Once the client has closed its end, it holds no open socket; the
    // kernel still answers, as it knows the accepted end.
    close(client);
    told = peer_by_diagnostics(peer, local);
    ASSERT_TRUE(told) << family;
    EXPECT_FALSE(told->open) << family;
    EXPECT_EQ(peer_owner(peer, local), std::nullopt) << family;
    close(accepted);
  }
}

// No connection, a listening socket in the peer's place, or an address that
// is no address: none. Where neither end is a connection of this process
// the diagnostics cannot prove they answer, and the tables say the same.
TEST(PeerOwner, NoneWithoutThatVeryConnection) {
  Listener server;
  const Endpoint local{"127.0.0.1", server.port};
  EXPECT_EQ(peer_owner({"127.0.0.1", 1}, local), std::nullopt);
  EXPECT_EQ(peer_owner({"127.0.0.1", server.port}, {"127.0.0.1", 1}), std::nullopt);
  EXPECT_EQ(peer_owner({"127.0.0.1", server.port}, local), std::nullopt);
  EXPECT_EQ(peer_owner({"localhost", 5}, local), std::nullopt);
  EXPECT_EQ(peer_owner({"127.0.0.1", 0}, local), std::nullopt);
}

TEST(PeerOwner, ReadsTheSocketTables) {
  SocketTables tables;
  tables.v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 0100007F:D431 0100007F:1435 01 00000000:00000000 00:00000000 00000000  1001        0 12 1\n"
      "   2: 0100007F:D432 0100007F:1435 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
      "   3: 0100007F:D433 0100007F:1435 04 00000000:00000000 01:00000000 00000000  1002        0 0 3\n"
      "   4: 0100007F:D434 0100007F:1436 01 00000000:00000000 00:00000000 00000000  1003        0 14 1\n"
      "   5: 0100007F:D436 0100007F:1435 04 00000000:00000000 01:00000000 00000000     0        0 0 3\n";
  tables.v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D437 0000000000000000FFFF00000100007F:1435 01 00000000:00000000 "
      "00:00000000 00000000  1004        0 15 1\n";
  const Endpoint local{"127.0.0.1", 0x1435};
  struct Case {
    Endpoint peer, local;
    std::optional<uid_t> owner;
    bool open;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", 0xD431}, local, 1001, true},
      {{"127.0.0.1", 0xD432}, local, std::nullopt, false},  // TIME_WAIT: no owner kept
      {{"127.0.0.1", 0xD433}, local, 1002, false},          // closed by its program, its maker kept
      {{"127.0.0.1", 0xD436}, local, std::nullopt, false},  // closed, no maker kept (shown as root)
      {{"127.0.0.1", 0xD434}, local, std::nullopt, false},  // to another port
      {{"127.0.0.1", 0xD435}, local, std::nullopt, false},  // not listed
      {{"127.0.0.1", 0x1435}, {"0.0.0.0", 0}, std::nullopt, false},  // listening
      {{"127.0.0.1", 0xD437}, local, 1004, true},           // an IPv6 socket, mapped address
      {{"::ffff:127.0.0.1", 0xD437}, local, 1004, true},
      {{"localhost", 5}, local, std::nullopt, false},
  };
  std::vector<std::pair<Endpoint, Endpoint>> ends;
  for (const Case& c : cases) ends.emplace_back(c.peer, c.local);
  const std::vector<PeerSocket> found = peers_in_tables(tables, ends);
  ASSERT_EQ(found.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(found[i].owner, cases[i].owner) << cases[i].peer.address << " " << std::hex << cases[i].peer.port;
    EXPECT_EQ(found[i].open, cases[i].open) << cases[i].peer.address << " " << std::hex << cases[i].peer.port;
  }
  EXPECT_FALSE(peers_in_tables({}, {{{"127.0.0.1", 0xD431}, local}}).front().owner);
  SocketTables cut;
  cut.v4 = "header\n   0: short\n";
  EXPECT_FALSE(peers_in_tables(cut, {{{"127.0.0.1", 0xD431}, local}}).front().owner);
}

// A connection made by another local account is told apart, by both ways,
// while it is open and, where the kernel keeps whose it was, after its
// program has closed it before it was accepted.
TEST(PeerOwner, TellsAnotherUser) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  Listener server;
  int small = 1024;  // the client's close then waits behind its unsent bytes
  ASSERT_EQ(setsockopt(server.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const int port = server.port;
  int opened[2], release[2];
  ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  int code = -2;
  std::thread other([&] {
    code = testing::as_other_user([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
      (void)!write(opened[1], "o", 1);
      char c;
      (void)!read(release[0], &c, 1);
      // Bytes the server's full window holds back keep the closed socket
      // in the kernel, now without a program.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      static char bytes[1 << 16];
      while (write(fd, bytes, sizeof bytes) > 0) {
      }
      close(fd);
      (void)!write(opened[1], "c", 1);
      return 0;
    });
  });
  char step;
  ASSERT_EQ(read(opened[0], &step, 1), 1);
  int accepted = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const Endpoint peer = peer_of(accepted), local{"127.0.0.1", port};
  auto told = peer_by_diagnostics(peer, local);
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->open);
  EXPECT_EQ(told->owner, 65534u);
  PeerSocket listed = peers_in_tables(read_socket_tables(), {{peer, local}}).front();
  EXPECT_TRUE(listed.open);
  EXPECT_EQ(listed.owner, 65534u);

  ASSERT_EQ(write(release[1], "x", 1), 1);
  ASSERT_EQ(read(opened[0], &step, 1), 1);
  other.join();
  EXPECT_EQ(code, 0);
  told = peer_by_diagnostics(peer, local);
  ASSERT_TRUE(told);
  EXPECT_FALSE(told->open);
  // A kernel that keeps no maker of a closed socket tells no owner.
  if (told->owner) EXPECT_EQ(told->owner, 65534u);
  EXPECT_EQ(peer_owner(peer, local), std::nullopt);
  close(accepted);
  for (int fd : {opened[0], opened[1], release[0], release[1]}) close(fd);
}

// The server end of a connection this process made, asked with the ends
// swapped: this user once the server has accepted it; none while it waits
// in the listen queue, where no owner can be told.
TEST(ServerOwner, OwnerOfTheAcceptedServerEnd) {
  Listener server;
  int fd = connect_to(server.port, AF_INET);
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size), 0);
  const Endpoint at{"127.0.0.1", server.port}, local{"127.0.0.1", ntohs(mine.sin_port)};
  EXPECT_EQ(server_owner(at, local, std::chrono::milliseconds(50)), std::nullopt);
  int accepted = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(server_owner(at, local, std::chrono::milliseconds(0)), geteuid());
  // The listening socket is not the connection's end.
  EXPECT_EQ(server_owner(at, {"127.0.0.1", 1}, std::chrono::milliseconds(0)), std::nullopt);
  close(accepted);
  close(fd);
}

// The listeners that take connections to 127.0.0.1 on a port, by the
// address they are bound to; a connection is never one of them.
TEST(LoopbackListeners, ByBoundAddress) {
  struct Case {
    int family;
    const char* address;
    bool counted;
  };
  for (const Case& c : std::vector<Case>{{AF_INET, "127.0.0.1", true},
                                         {AF_INET, "0.0.0.0", true},
                                         {AF_INET, "127.0.0.2", false},
                                         {AF_INET6, "::", true},
                                         {AF_INET6, "::1", false}}) {
    SCOPED_TRACE(c.address);
    int fd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t size = 0;
    if (c.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      inet_pton(AF_INET, c.address, &v4->sin_addr);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.address, &v6->sin6_addr);
      size = sizeof *v6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) {
      close(fd);
      continue;  // no IPv6 here
    }
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
    int port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    auto found = loopback_listeners(port);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.counted ? 1u : 0u);
    if (c.counted && !found->empty()) EXPECT_EQ(found->front(), st.st_ino);
    if (c.family == AF_INET && c.counted) {
      int client = connect_to(port, AF_INET);
      int accepted = accept(fd, nullptr, nullptr);
      EXPECT_EQ(loopback_listeners(port)->size(), 1u);
      close(accepted);
      close(client);
    }
    close(fd);
    EXPECT_TRUE(loopback_listeners(port)->empty());
  }
}

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One POST through curl with the check installed.
CURLcode post(int port, ServerCheck& check, std::string& body) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/upload-recording";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "the recording");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  only_own_server(curl, check);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc;
}

// A transfer reaches a server of this user; a server of another user that
// answers everything gets not one byte of the request.
TEST(OwnServer, OnlyThisUsersServerGetsTheRequest) {
  Listener ours;
  std::thread serving([&] {
    int c = accept(ours.fd, nullptr, nullptr);
    char buffer[4096];
    std::string head;
    for (ssize_t n; head.find("the recording") == std::string::npos && (n = read(c, buffer, sizeof buffer)) > 0;)
      head.append(buffer, static_cast<size_t>(n));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)write(c, reply.data(), reply.size());
    close(c);
  });
  ServerCheck check;
  std::string body;
  EXPECT_EQ(post(ours.port, check, body), CURLE_OK);
  EXPECT_FALSE(check.refused);
  EXPECT_EQ(body, "ok");
  serving.join();

  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  testing::OtherUserListener other(0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(other.listening());
  ServerCheck refused;
  body.clear();
  EXPECT_EQ(post(other.port(), refused, body), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.reason, "the server end of the connection belongs to another local user");
  EXPECT_EQ(body, "");
  // It serves one connection at a time: once a later one's bytes have come
  // through, everything of the refused one has too.
  int after = connect_to(other.port(), AF_INET);
  ASSERT_EQ(write(after, "END", 3), 3);
  close(after);
  ASSERT_TRUE(testing::wait_until([&] { return other.received().find("END") != std::string::npos; }));
  EXPECT_EQ(other.received(), "END");
}

}  // namespace
}  // namespace velatone
