#include "common/peer_owner.h"

#include <arpa/inet.h>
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
    EXPECT_EQ(detail::owner_from_sock_diag(peer, local), geteuid()) << family;
    EXPECT_EQ(detail::owner_from_proc(peer, local), geteuid()) << family;
    EXPECT_EQ(peer_owner(peer, local), geteuid()) << family;

    // Once the client has closed its end, nobody can be told.
    close(client);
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
  EXPECT_EQ(peer_owner({"127.0.0.1", server.port}, local), std::nullopt);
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
  for (const Case& c : {Case{0xD431, 1001}, Case{0xD432, std::nullopt},  // TIME_WAIT
                        Case{0xD433, std::nullopt},                      // closed by its program
                        Case{0xD434, std::nullopt},                      // to another port
                        Case{0xD435, std::nullopt}})
    EXPECT_EQ(detail::owner_in_table(v4, false, {"127.0.0.1", c.port}, local), c.owner) << std::hex << c.port;
  EXPECT_EQ(detail::owner_in_table(v4, false, {"127.0.0.1", 0x1435}, {"0.0.0.0", 0}), std::nullopt);  // listening

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1435 01 00000000:00000000 "
      "00:00000000 00000000  1004        0 15 1\n";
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
  int code = -2;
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
  close(accepted);
  other.join();
  EXPECT_EQ(code, 0);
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
