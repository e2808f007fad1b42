// The request guard, the route table's 404 and 405, the error replies and
// the framing rules of the service, over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <sstream>
#include <thread>
#include <vector>

#include "app/engine_proof.h"
#include "app/routes.h"
#include "app/service.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/store/sessions.h"
#include "service_fixture.h"
#include "common/process.h"
#include "diagnostics/activity_log.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velatone::app {
namespace {

using testing::Connection;
using testing::RawReply;

class Service : public testing::ServiceTest {};

std::string port_text(int port) { return std::to_string(port); }

TEST(Addresses, FollowThePort) {
  Addresses a = addresses_for(8080);
  EXPECT_EQ(a.url, "http://127.0.0.1:8080");
  EXPECT_EQ(a.hosts, (std::vector<std::string>{"127.0.0.1:8080", "localhost:8080"}));
  EXPECT_EQ(a.origins, (std::vector<std::string>{"http://127.0.0.1:8080", "http://localhost:8080"}));
}

TEST(Addresses, PortFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int port;           // -1: refused
  };
  for (const Case& c : std::vector<Case>{{nullptr, 5173},
                                         {"8080", 8080},
                                         {" 8080\n", 8080},
                                         {"+8080", 8080},
                                         {"80.5", -1},
                                         {"", -1},
                                         {"abc", -1},
                                         {"8080x", -1},
                                         {"0x50", -1}}) {
    if (c.value)
      setenv("TALLOWMERE_PORT", c.value, 1);
    else
      unsetenv("TALLOWMERE_PORT");
    if (c.port < 0)
      EXPECT_THROW(port_from_environment(), std::invalid_argument) << c.value;
    else
      EXPECT_EQ(port_from_environment(), c.port) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TALLOWMERE_PORT");
}

// AddressSanitizer brings its own allocator, which neither mallopt nor
// mallinfo2 reach.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool own_allocator = true;
#elif defined(__has_feature)
constexpr bool own_allocator = __has_feature(address_sanitizer);
#else
constexpr bool own_allocator = false;
#endif

// Large blocks come from the heap and stay there once freed, so the next
// request (on a thread of its own) finds its memory mapped already.
TEST(KeepFreedMemory, LargeBlocksComeFromTheHeapAndStayThere) {
  if (own_allocator) GTEST_SKIP() << "the sanitizer's allocator replaces the C library's heap";
  keep_freed_memory();
  const size_t size = 16u << 20;
  const size_t mapped_before = mallinfo2().hblks;
  void* volatile block = std::malloc(size);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, size);
  EXPECT_EQ(mallinfo2().hblks, mapped_before);
  std::free(block);
  EXPECT_GE(mallinfo2().keepcost, size);
}

TEST_F(Service, GuardTable) {
  const std::string p = port_text(port());
  struct Case {
    std::string headers;  // header lines after Host
    std::optional<std::string> host;
    int status;
  };
  // Requests with a browser's marks carry the page's token here: the
  // guard's own rules are tested.
  const std::string token = "X-Velatone-Page: " + service->page_token() + "\r\n";
  const std::string nul_host = "127.0.0.1:" + p + std::string(1, '\0') + "x";
  const std::vector<Case> cases = {
      {"", "127.0.0.1:" + p, 200},
      {"", "localhost:" + p, 200},
      {"", "127.0.0.1", 403},
      {"", "localhost", 403},
      {"", "LOCALHOST:" + p, 403},
      {"", "127.0.0.1:" + std::to_string(port() + 1), 403},
      {"", "[::1]:" + p, 403},
      {"", "evil.example:" + p, 403},
      {"", std::nullopt, 403},  // no Host header at all
      {"Origin: http://localhost:" + p + "\r\n", "127.0.0.1:" + p, 200},
      {"Origin: http://127.0.0.1:" + p + "\r\n", "localhost:" + p, 200},
      {"Origin: \r\n", "127.0.0.1:" + p, 200},
      {"Origin: https://127.0.0.1:" + p + "\r\n", "127.0.0.1:" + p, 403},
      {"Origin: http://127.0.0.1:" + p + "/\r\n", "127.0.0.1:" + p, 403},
      {"Origin: http://127.0.0.1\r\n", "127.0.0.1:" + p, 403},
      {"Origin: null\r\n", "127.0.0.1:" + p, 403},
      {"Origin: http://127.0.0.9\r\n", "127.0.0.1:" + p, 403},
      {token + "Sec-Fetch-Site: cross-site\r\n", "127.0.0.1:" + p, 403},
      {token + "Origin: http://127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n", "127.0.0.1:" + p, 403},
      {token + "Sec-Fetch-Site: same-origin\r\n", "127.0.0.1:" + p, 200},
      {token + "Sec-Fetch-Site: same-site\r\n", "127.0.0.1:" + p, 200},
      {token + "Sec-Fetch-Site: none\r\n", "127.0.0.1:" + p, 200},
      {token + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", "127.0.0.1:" + p, 403},
      // One Host, whole: a second one, the right one first or last, or a
      // NUL with more after it is another host.
      {"Host: evil.example:" + p + "\r\n", "127.0.0.1:" + p, 403},
      {"Host: 127.0.0.1:" + p + "\r\n", "127.0.0.1:" + p, 403},
      {"Host: 127.0.0.1:" + p + "\r\n", "evil.example:" + p, 403},
      {"", nul_host, 403},
      {"", "127.0.0.1:" + p + std::string(1, '\0'), 403},
      // One Origin, whole, likewise.
      {"Origin: http://127.0.0.1:" + p + std::string(1, '\0') + "x\r\n", "127.0.0.1:" + p, 403},
      {"Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.9\r\n", "127.0.0.1:" + p, 403},
      {"Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", "127.0.0.1:" + p, 403},
  };
  for (const Case& c : cases) {
    std::string headers = (c.host ? "Host: " + *c.host + "\r\n" : "") + c.headers;
    RawReply r = raw("GET", "/api/record", headers, "", false);
    EXPECT_EQ(r.status, c.status) << headers;
    if (c.status == 403) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << headers;
    }
  }
}

TEST_F(Service, GuardRunsBeforeRoutingAndNoRouteRuns) {
  // A foreign host to a path without a route: refused, not "not found".
  EXPECT_EQ(raw("GET", "/no/such/path", "Host: evil.example:" + port_text(port()) + "\r\n", "", false).status, 403);
  // A foreign page's POST with a body: refused, the route never runs, and
  // the unread body does not stay on the connection.
  RawReply r = raw("POST", "/api/terms/accept", "Origin: http://127.0.0.9\r\nContent-Type: application/json\r\n",
                   "{\"x\": 1}", true, 1000);
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(engine::get_settings()["accepted_terms_version"], "");
  EXPECT_TRUE(log_events("terms_accepted").empty());
}

// A connection to 127.0.0.1:`port` whose reads give up after 20 seconds;
// -1 when it cannot be made. System calls only, for a child of
// as_other_user.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{20, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The bytes the server sends on `fd` until it closes it (at most `cap`),
// or -1 when the connection stays open past the read limit. System calls
// only, for a child of as_other_user.
int read_to_close(int fd, char* into, int cap) {
  int got = 0;
  for (ssize_t n; got < cap && (n = read(fd, into + got, static_cast<size_t>(cap - got))) != 0; got += static_cast<int>(n))
    if (n < 0) return errno == ECONNRESET ? got : -1;
  return got;
}

// Another local account reaches nothing: its connection is closed as soon
// as it is accepted, before any request is read, so no route runs and not
// even a refusal is sent; the refusal is logged with its reason. This user
// is served as before.
TEST_F(Service, AnotherLocalUserIsRefused) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  const std::string sid = engine::new_session(std::string("Board review")).at("id").get<std::string>();
  const std::string h = "Host: " + host() + "\r\n";
  const std::vector<std::string> requests = {
      "GET /api/sessions/" + sid + " HTTP/1.1\r\n" + h + "\r\n",
      "GET /api/sessions/" + sid + "/export/txt HTTP/1.1\r\n" + h + "\r\n",
      "DELETE /api/sessions/" + sid + " HTTP/1.1\r\n" + h + "\r\n",
      "GET /api/sessions/" + sid + "/audio HTTP/1.1\r\n" + h + "Range: bytes=9-1\r\n\r\n",
      "",  // connects and says nothing
  };
  const int to = port();
  for (const std::string& request : requests) {
    int code = testing::as_other_user([&] {
      int fd = connect_loopback(to);
      if (fd < 0) return 1;
      // The server may have closed already: the send may fail.
      (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char reply[4096];
      int got = read_to_close(fd, reply, sizeof reply);
      return got == 0 ? 0 : got < 0 ? 3 : 4;
    });
    EXPECT_EQ(code, 0) << request;
  }
  EXPECT_NO_THROW(engine::load(sid));  // not deleted
  // One line for the first refusal; the others of the same minute are
  // counted for the next line, written when the service ends.
  auto refused = log_events("request_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["reason"], "the connection comes from another local user");
  EXPECT_EQ(refused[0]["lvl"], "warn");
  EXPECT_EQ(refused[0]["count"], 1);
  EXPECT_TRUE(log_events("export").empty());
  EXPECT_TRUE(log_events("session_deleted").empty());
  EXPECT_EQ(client().Get("/api/sessions/" + sid)->status, 200);
  stop_service();
  refused = log_events("request_refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1]["count"], 4);
}

// Connections of another account that close before they are accepted are
// refused at once and every one is counted: as another user's where the
// kernel still tells whose they were, else as told by no one. This user's
// requests are answered meanwhile.
TEST_F(Service, ConnectionsClosedBeforeAcceptAreAllCounted) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  const int to = port();
  constexpr int kClosed = 300;
  int code = -1;
  std::thread other([&] {
    code = testing::as_other_user([&] {
      for (int i = 0; i < kClosed; ++i) {
        int fd = connect_loopback(to);
        if (fd < 0) return 1;
        close(fd);
      }
      // Accepted in turn: once this one is refused, all before it are.
      int last = connect_loopback(to);
      if (last < 0) return 1;
      char reply[16];
      return read_to_close(last, reply, sizeof reply) == 0 ? 0 : 2;
    });
  });
  auto r = client().Get("/api/sessions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  other.join();
  ASSERT_EQ(code, 0);
  stop_service();
  long long counted = 0;
  for (const Json& line : log_events("request_refused")) {
    const std::string reason = line["reason"];
    EXPECT_TRUE(reason == "the connection comes from another local user" ||
                reason == "the owner of the connection cannot be told")
        << reason;
    counted += line["count"].get<long long>();
  }
  EXPECT_EQ(counted, kClosed + 1);
}

// A refusal kept back is written once its minute is over, without a later
// refusal to carry it.
TEST_F(Service, KeptBackRefusalIsWrittenWithinAMinute) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  const int to = port();
  for (int i = 0; i < 2; ++i) {
    int code = testing::as_other_user([&] {
      int fd = connect_loopback(to);
      if (fd < 0) return 1;
      char reply[16];
      return read_to_close(fd, reply, sizeof reply) == 0 ? 0 : 2;
    });
    ASSERT_EQ(code, 0);
  }
  ASSERT_EQ(log_events("request_refused").size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_until([&] { return log_events("request_refused").size() == 2; },
                                  std::chrono::seconds(150)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not before its minute
  EXPECT_EQ(log_events("request_refused")[1]["count"], 1);
}

// Thousands of idle connections of another account get no thread each and
// leave this user's requests answered at once.
TEST_F(Service, IdleConnectionsOfAnotherUserTakeNoThreads) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
  };
  const auto threads_before = threads();
  int opened[2], release[2];
  ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const int to = port();
  constexpr int kIdle = 2000;
  int code = -1;
  std::thread other([&] {
    code = testing::as_other_user([&] {
      static int fds[kIdle];
      rlimit files{};
      getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
      int n = 0;
      for (; n < kIdle; ++n)
        if ((fds[n] = connect_loopback(to)) < 0) break;
      (void)!write(opened[1], &n, sizeof n);
      char byte;
      (void)!read(release[0], &byte, 1);
      return n == kIdle ? 0 : 1;
    });
  });
  int connected = 0;
  ASSERT_EQ(read(opened[0], &connected, sizeof connected), static_cast<ssize_t>(sizeof connected));
  EXPECT_EQ(connected, kIdle);
  // This user's requests go on being answered meanwhile.
  for (int i = 0; i < 5; ++i) {
    auto r = client().Get("/api/sessions");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(threads() - threads_before, 50);
  (void)!write(release[1], "x", 1);
  other.join();
  EXPECT_EQ(code, 0);
  for (int fd : {opened[0], opened[1], release[0], release[1]}) close(fd);
  // Refused as soon as accepted: the first one is logged at once, the rest
  // are counted for the next line.
  EXPECT_TRUE(testing::wait_until([&] { return !log_events("request_refused").empty(); }));
}

// Another account that opens connections by the thousand cannot empty the
// activity log: its refusals leave one line, and what was logged before
// them stays in "engine.log".
TEST_F(Service, TenThousandRefusalsLeaveTheEarlierLines) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  diagnostics::log("settings_changed", Json{{"marker", "before the flood"}});
  const auto log_file = diagnostics::log_dir() / "engine.log";
  const auto size_before = fs::file_size(log_file);
  const std::string request = "GET /api/record HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const int to = port();
  // In rounds of 100 connections open at once, so the server refuses them
  // side by side.
  const auto start = std::chrono::steady_clock::now();
  int code = testing::as_other_user([&] {
    constexpr int kRound = 100;
    int fds[kRound];
    for (int round = 0; round < 10000 / kRound; ++round) {
      for (int& fd : fds) {
        fd = connect_loopback(to);
        if (fd < 0) return 1;
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
      for (int fd : fds) {
        char reply[512];
        while (read(fd, reply, sizeof reply) > 0) {
        }
        close(fd);
      }
    }
    return 0;
  });
  ASSERT_EQ(code, 0);
  // One line, and one more for each minute the flood lasted (a slow
  // machine's), each carrying its count.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
  const size_t allowed = 1 + static_cast<size_t>(minutes.count());
  auto marker = log_events("settings_changed");
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0]["marker"], "before the flood");
  EXPECT_EQ(log_events("app_start").size(), 1u);
  auto refused = log_events("request_refused");
  EXPECT_GE(refused.size(), 1u);
  EXPECT_LE(refused.size(), allowed);
  long long counted = 0;
  for (const Json& line : refused) counted += line["count"].get<long long>();
  EXPECT_LE(counted, 10000);
  EXPECT_LT(fs::file_size(log_file) - size_before, 300 * allowed);
  EXPECT_FALSE(fs::exists(diagnostics::log_dir() / "engine.log.1"));
}

// The listen queue is the system's longest: many connections that wait to
// be accepted do not keep this user's own out.
TEST_F(Service, ListenQueueIsTheSystemsLongest) {
  int somaxconn = SOMAXCONN;
  try {
    somaxconn = std::min(somaxconn, std::stoi(testing::read_text("/proc/sys/net/core/somaxconn")));
  } catch (const std::exception&) {
  }
  // ss shows a listening socket's queue length as its Send-Q.
  ProcessResult ss = run_process({"ss", "-Hltn", "sport = :" + std::to_string(port())});
  if (ss.status != 0) GTEST_SKIP() << "ss is not available: " << ss.err;
  std::istringstream fields(ss.out);
  std::string state, recv_q, send_q;
  fields >> state >> recv_q >> send_q;
  EXPECT_EQ(send_q, std::to_string(somaxconn)) << ss.out;
}

// An accepted connection is close-on-exec: no program this process starts
// inherits it.
TEST_F(Service, AcceptedConnectionsAreCloseOnExec) {
  int fd = connect_loopback(port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/record HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string pending;
  ASSERT_EQ(testing::read_reply(fd, pending).status, 200);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The server's end is the descriptor whose other end is ours.
  int server_end = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int candidate = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (candidate != fd && getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      server_end = candidate;
  }
  ASSERT_GE(server_end, 0);
  EXPECT_TRUE(fcntl(server_end, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

TEST_F(Service, NotFoundAndMethodNotAllowed) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/no/such/path", 404, ""},
      {"GET", "/static/index.html", 404, ""},
      {"GET", "/api/version/", 404, ""},
      {"GET", "/api/version%00", 404, ""},
      {"GET", "/legal/", 404, ""},
      {"DELETE", "/api/record", 405, "GET, HEAD"},
      {"POST", "/api/settings", 405, "GET, HEAD, PUT"},
      {"GET", "/api/terms/accept", 405, "POST"},
      {"OPTIONS", "/api/version", 405, "GET, HEAD"},
      {"PATCH", "/", 405, "GET, HEAD"},
  };
  for (const Case& c : cases) {
    RawReply r = raw(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_NE(r.body.find("<!doctype html>"), std::string::npos);
  }
  EXPECT_TRUE(log_events("request_failed").empty());
}

TEST_F(Service, HeadAnswersLikeGetWithoutBody) {
  Connection c(port());
  c.send("HEAD /api/version HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  RawReply head = c.reply(0, true);
  EXPECT_EQ(head.status, 200);
  c.send("GET /api/version HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  RawReply get = c.reply(0);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(Json::parse(get.body)["version"], engine::env().version);
}

TEST_F(Service, RangeHeaderOnJsonRouteIsIgnored) {
  RawReply whole = raw("GET", "/api/version");
  for (const char* range : {"bytes=0-1", "bytes=2-", "bytes=-3", "bytes=0-1,3-4"}) {
    RawReply r = raw("GET", "/api/version", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.body, whole.body) << range;
    EXPECT_EQ(r.header("Content-Range"), "") << range;
  }
  // A Range header the library cannot parse: the guard still decides first.
  EXPECT_EQ(raw("GET", "/api/version", "Host: evil.example\r\nRange: bytes=9-2\r\n", "", false).status, 403);
}

TEST_F(Service, RouteKeepsItsOwnErrorBody) {
  httplib::Client c = client();
  auto r = c.Post("/api/record/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(r->body), Json({{"error", "Please accept the terms first."}}));
}

TEST_F(Service, UnexpectedFailureIsLoggedAndAnswered500) {
  httplib::Client c = client();
  auto r = c.Put("/api/settings", "[1, 2]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(r->body), Json({{"error", SOMETHING_WENT_WRONG}}));
  auto lines = log_events("request_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["lvl"], "error");
  EXPECT_EQ(lines[0]["path"], "/api/settings");
  EXPECT_EQ(lines[0]["method"], "PUT");
  EXPECT_EQ(lines[0]["error"].get<std::string>().rfind("invalid_argument: ", 0), 0u) << lines[0]["error"];
  EXPECT_TRUE(lines[0].contains("trace"));
  // The service goes on.
  EXPECT_EQ(c.Get("/api/version")->status, 200);
}

// Whether `signature` (r and s, 128 hexadecimal digits) is an ECDSA P-256
// signature with SHA-256 of `message` by the public key `point` (the
// uncompressed point in hexadecimal), checked with OpenSSL alone.
bool signed_by(const std::string& point, const std::string& signature, const std::string& message) {
  auto bytes = [](const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  if (signature.size() != 128) return false;
  std::vector<unsigned char> pub = bytes(point), raw = bytes(signature);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_size = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ok = ok && der_size > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, der, static_cast<size_t>(der_size), reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ok;
}

// A fresh challenge of the page's.
std::string challenge() {
  static int n = 0;
  char text[65];
  std::snprintf(text, sizeof text, "%064x", ++n * 7919);
  return text;
}

// Every reply that the guard let on answers the request's challenge with a
// signature of the engine's over the challenge and this start's mark, the
// route's failures included, whoever asks: it proves the engine and gives
// nothing away. A refusal never carries one, nor an error answered before
// the guard ran, nor a reply to a request without a well-formed challenge.
// The secret behind the key stays in the data folder, private: a second
// service on the same folder (a restart) has the same key; a secret that
// others could read is replaced.
TEST_F(Service, RepliesPastTheGuardAnswerTheChallenge) {
  const fs::path file = engine::env().data / "engine-proof";
  const std::string proof = testing::read_text(file);
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_EQ(service->proof(), proof);
  testing::write_text(root() / "static" / "index.html", "<!doctype html>\n<html>\n<head>\n<title>t</title>\n");
  const std::string key = service->public_key();
  EXPECT_EQ(key.size(), 130u);
  EXPECT_EQ(key.rfind("04", 0), 0u);
  struct Case {
    std::string method, target, headers, body;  // headers: all of them, Host included
    int status;
    bool proven;
  };
  const std::string p = port_text(port());
  const std::string h = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string fetched = "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
  const std::vector<Case> cases = {
      {"GET", "/api/record", h, "", 200, true},
      {"GET", "/api/record", h + fetched, "", 403, true},  // a stranger's is answered too
      {"GET", "/", h + fetched, "", 200, true},
      {"GET", "/no/such/path", h, "", 404, true},
      {"DELETE", "/api/record", h, "", 405, true},
      {"PUT", "/api/settings", h + "Content-Type: text/plain\r\n", "{}", 415, true},
      {"PUT", "/api/settings", h + json, "[1]", 500, true},
      {"PUT", "/api/settings", h + json, "{", 400, true},
      {"GET", "/api/version", "Host: 127.0.0.9:" + p + "\r\n", "", 403, false},
      {"GET", "/api/version", h + "Origin: http://127.0.0.9:" + p + "\r\n", "", 403, false},
      {"GET", "/api/record", h + "Sec-Fetch-Site: cross-site\r\n", "", 403, false},
      {"GET", "/api/record", "", "", 403, false},  // no Host at all
      {"POST", "/no/such/path", "Host: 127.0.0.9:" + p + "\r\n" + json, "{}", 403, false},
      // Refused by the library before the guard ran.
      {"GET", "/api/version", "Host: 127.0.0.9\r\nRange: bytes=9-2\r\n", "", 403, false},
      {"GET", "/api/version", h + "Range: bytes=9-2\r\n", "", 416, false},
      {"GET", "/" + std::string(9000, 'a'), h, "", 403, false},  // too long to read its headers
  };
  for (const Case& c : cases) {
    const std::string nonce = challenge();
    RawReply r = raw(c.method, c.target, c.headers + "X-Velatone-Challenge: " + nonce + "\r\n", c.body, false);
    const std::string what = c.method + " " + c.target.substr(0, 40) + " " + c.headers;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(signed_by(key, r.header("X-Velatone-Engine"), challenge_message(nonce, service->start())), c.proven)
        << what;
    EXPECT_EQ(r.body.find(proof), std::string::npos) << what;
  }
  // Only a challenge of the page's form is answered, and only one.
  for (const std::string& asked : {std::string(""), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g'),
                                   challenge() + "\r\nX-Velatone-Challenge: " + challenge()}) {
    RawReply r = raw("GET", "/api/record", asked.empty() ? "" : "X-Velatone-Challenge: " + asked + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Velatone-Engine"), "") << asked;
  }
  // A signature answers its own challenge and start alone.
  const std::string nonce = challenge();
  const std::string signature = raw("GET", "/api/record", "X-Velatone-Challenge: " + nonce + "\r\n").header("X-Velatone-Engine");
  EXPECT_TRUE(signed_by(key, signature, challenge_message(nonce, service->start())));
  EXPECT_FALSE(signed_by(key, signature, challenge_message(challenge(), service->start())));
  EXPECT_FALSE(signed_by(key, signature, challenge_message(nonce, std::string(64, '0'))));

  EXPECT_EQ(app::Service(addresses_for(0), route_table()).public_key(), key);
  fs::permissions(file, fs::perms(0644));
  app::Service fresh(addresses_for(0), route_table());
  EXPECT_NE(fresh.proof(), proof);
  EXPECT_NE(fresh.public_key(), key);
  EXPECT_EQ(testing::read_text(file), fresh.proof());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
}

// A secret that cannot be kept (no room on the disk; here its place is
// taken by a folder) serves the start from memory: the engine starts.
TEST_F(Service, ASecretThatCannotBeKeptServesFromMemory) {
  const fs::path file = engine::env().data / "engine-proof";
  fs::remove(file);
  fs::create_directory(file);
  std::string first, second;
  ASSERT_NO_THROW(first = engine_proof(engine::env().data));
  ASSERT_NO_THROW(second = engine_proof(engine::env().data));
  EXPECT_TRUE(secret_form(first));
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::is_directory(file));
  app::Service started(addresses_for(0), route_table());
  EXPECT_TRUE(secret_form(started.page_token()));
}

// The secrets in the page's address are the meta tags the page reads.
struct PageSecrets {
  std::string engine, key, page, ticket, seal;
};
PageSecrets secrets_in(const std::string& body) {
  auto meta = [&](const std::string& name) {
    const std::string head = "<meta name=\"velatone-" + name + "\" content=\"";
    size_t at = body.find(head);
    if (at == std::string::npos) return std::string();
    at += head.size();
    return body.substr(at, body.find('"', at) - at);
  };
  return {meta("engine"), meta("key"), meta("page"), meta("ticket"), meta("seal")};
}

// A browser marks its requests (Sec-Fetch-*), and what a service worker or
// a page another program left behind sends carries the same marks: such a
// request reaches the API only with this start's page token. The page's
// secrets (the engine's public key, the page key, the start's token and a
// ticket for its next load) go only to a page the user opened: a
// navigation the user made (Sec-Fetch-Site none: typed, a bookmark, a
// program's open), or one that brings an unused ticket (the page's own
// reloads, the user's reload of a page whose address holds its ticket);
// never to one another page started (window.open, a link, a reload by
// script), a frame, a worker's fetch or a navigation preload. Requests
// without the marks (the window, a command-line client) are the owner's.
// Every page is opened in a group of windows of its own and never cached;
// a navigation drops what the browser cached of the address.
TEST_F(Service, OnlyAPageTheUserOpenedGetsTheSecrets) {
  testing::write_text(root() / "static" / "index.html", "<!doctype html>\n<html>\n<head>\n<title>t</title>\n");
  const std::string token = service->page_token();
  EXPECT_FALSE(fs::exists(engine::env().data / "page-token"));
  const std::string seal = seal_key(service->proof());
  const std::string with = "X-Velatone-Page: " + token + "\r\n";
  const std::string other_token = "X-Velatone-Page: " + std::string(64, 'a') + "\r\n";
  const std::string site = "Sec-Fetch-Site: same-origin\r\n";
  const std::string fetched = site + "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
  const std::string navigate = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  const std::string users = "Sec-Fetch-Site: none\r\nSec-Fetch-User: ?1\r\n" + navigate;
  const std::string opened = site + navigate;  // window.open, a link, a reload by script or by the user
  const std::string json = "Content-Type: application/json\r\n";
  const std::string ticket = service->issue_ticket(), second = service->issue_ticket();
  const std::string seen_by_worker = service->issue_ticket();
  const std::string stale = service->issue_ticket();
  const std::string forged = ticket.substr(0, 48) + std::string(64, '0');
  struct Case {
    std::string method, target, headers, body;
    int status;
    bool secrets;  // a page with the secrets
  };
  const std::vector<Case> cases = {
      // The owner's programs.
      {"GET", "/api/sessions", "", "", 200, false},
      {"GET", "/", "", "", 200, true},
      {"GET", "/api/sessions", other_token, "", 200, false},
      // Navigations the user made.
      {"GET", "/", users, "", 200, true},
      {"GET", "/?open=abc", "Sec-Fetch-Site: none\r\n" + navigate, "", 200, true},
      {"HEAD", "/", users, "", 200, false},
      // Navigations another page started, and the page's own with its ticket.
      {"GET", "/?open=abc", opened, "", 200, false},
      {"GET", "/?open=abc", opened + "Sec-Fetch-User: ?1\r\nCache-Control: max-age=0\r\n", "", 200, false},
      {"GET", "/?ticket=" + ticket, opened, "", 200, true},
      {"GET", "/?ticket=" + ticket, opened, "", 200, false},  // used
      {"GET", "/?ticket=" + second + "&ticket=" + forged, opened, "", 200, false},
      {"GET", "/?ticket=" + second, users, "", 200, true},
      {"GET", "/?ticket=" + forged, opened, "", 200, false},
      // A worker saw the ticket in the page's address: its own use of it
      // gets nothing, and the ticket is gone.
      {"GET", "/?ticket=" + seen_by_worker, site + "Sec-Fetch-Mode: same-origin\r\nSec-Fetch-Dest: document\r\n", "", 200,
       false},
      {"GET", "/?ticket=" + seen_by_worker, opened, "", 200, false},
      {"GET", "/api/sessions?ticket=" + stale, fetched, "", 403, false},
      {"GET", "/?ticket=" + stale, opened, "", 200, false},
      // The page.
      {"GET", "/api/sessions", fetched + with, "", 200, false},
      {"GET", "/", fetched + with, "", 200, false},
      {"GET", "/api/sessions?page=" + token, site + "Sec-Fetch-Dest: audio\r\n", "", 200, false},
      {"GET", "/api/sessions?x=1&page=" + token, opened, "", 200, false},
      // A worker's fetch of the page, passing a navigation on (its mode
      // changes) or a navigation preload, a frame, another program's page.
      {"GET", "/", fetched, "", 200, false},
      {"GET", "/", site + "Sec-Fetch-Mode: same-origin\r\nSec-Fetch-Dest: document\r\n", "", 200, false},
      {"GET", "/", users + "Service-Worker-Navigation-Preload: true\r\n", "", 200, false},
      {"GET", "/", site + "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", "", 200, false},
      {"GET", "/", "Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n" + navigate, "", 200, false},
      {"GET", "/", users + "Sec-Fetch-Mode: navigate\r\n", "", 200, false},
      {"HEAD", "/", fetched, "", 200, false},
      // Anything else a browser sends without this start's token.
      {"GET", "/api/sessions", fetched, "", 403, false},
      {"GET", "/api/sessions", users, "", 403, false},
      {"GET", "/api/sessions", fetched + other_token, "", 403, false},
      {"GET", "/api/sessions", fetched + with + with, "", 403, false},
      {"GET", "/api/sessions?page=" + std::string(64, 'a'), fetched, "", 403, false},
      {"GET", "/api/sessions?page=" + token + "&page=" + std::string(64, 'a'), fetched, "", 403, false},
      {"GET", "/api/sessions", "Service-Worker-Navigation-Preload: true\r\n", "", 403, false},
      {"GET", "/no/such/path", fetched, "", 403, false},
      {"POST", "/api/ticket", fetched, "", 403, false},
      {"POST", "/api/terms/accept", fetched + json, "{}", 403, false},
      {"PUT", "/api/settings", site + json, "{\"setup_done\": true}", 403, false},
  };
  auto ask = [&](const Case& c) {
    if (c.method != "HEAD") return raw(c.method, c.target, c.headers, c.body);
    Connection head(port());
    head.send("HEAD " + c.target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + c.headers + "\r\n");
    return head.reply(0, true);
  };
  for (const Case& c : cases) {
    RawReply r = ask(c);
    const std::string what = c.method + " " + c.target + "\n" + c.headers;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("X-Velatone-Start"), service->start()) << what;
    EXPECT_EQ(r.header("X-Velatone-Engine"), "") << what;  // no challenge asked
    const PageSecrets s = secrets_in(r.body);
    EXPECT_EQ(!s.page.empty(), c.secrets) << what;
    EXPECT_EQ(r.body.find(token) != std::string::npos, c.secrets) << what;
    EXPECT_EQ(r.body.find(service->page_key()) != std::string::npos, c.secrets) << what;
    EXPECT_EQ(r.body.find(seal) != std::string::npos, c.secrets) << what;
    if (c.secrets) {
      EXPECT_EQ(s.seal, seal) << what;
      EXPECT_EQ(s.engine, service->public_key()) << what;
      EXPECT_EQ(s.key, service->page_key()) << what;
      EXPECT_EQ(s.page, token) << what;
      EXPECT_EQ(s.ticket.size(), 112u) << what;
    }
    if (c.target.rfind("/?", 0) == 0 || c.target == "/") {
      EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
      EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "noopener-allow-popups") << what;
      EXPECT_EQ(r.header("Clear-Site-Data"), c.headers.find("Sec-Fetch-Mode: navigate\r\n") != std::string::npos
                                                 ? "\"cache\"" : "") << what;
    }
  }
  // A refused request reached no route.
  EXPECT_TRUE(log_events("terms_accepted").empty());
  EXPECT_NE(engine::get_settings()["setup_done"], true);

  // The guard's refusals tell nothing.
  EXPECT_EQ(raw("GET", "/api/sessions", "Host: evil.example\r\n", "", false).header("X-Velatone-Start"), "");

  // The page asks for a ticket with its token.
  RawReply asked = raw("POST", "/api/ticket", fetched + with);
  ASSERT_EQ(asked.status, 200);
  const std::string fresh = parse_json(asked.body).value("ticket", "");
  EXPECT_TRUE(secrets_in(raw("GET", "/?ticket=" + fresh, opened).body).page == token);

  // The token is the start's mark signed with the page key, which the page
  // can sign too; every start has a mark and token of its own, and one of
  // another start is refused.
  EXPECT_EQ(token, page_token(service->page_key(), service->start()));
  EXPECT_EQ(page_token("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  app::Service next(addresses_for(0), route_table());
  EXPECT_NE(next.start(), service->start());
  EXPECT_EQ(next.page_key(), service->page_key());
  EXPECT_EQ(next.page_token(), page_token(service->page_key(), next.start()));
  EXPECT_EQ(raw("GET", "/api/sessions", fetched + "X-Velatone-Page: " + next.page_token() + "\r\n").status, 403);

  // The key that seals what the page keeps is the secret's, the same at
  // every start (what one start's page kept opens in the next), and no
  // start's token.
  EXPECT_EQ(seal_key("key"), "1bf8a30fedf80f8dbc6e78403a8eccd70871e347784116b219f9d1254f450d8f");
  EXPECT_EQ(seal_key(next.proof()), seal);
  EXPECT_NE(seal, token);
  EXPECT_NE(seal, next.page_token());
}

// Tickets are the secret's, good once, within their life.
TEST(PageTickets, GoodOnceWithinTheirLife) {
  const std::string secret(64, '1');
  PageTickets tickets(secret), other(std::string(64, '2'));
  const long long now = 1'800'000'000;
  const std::string ticket = tickets.issue(now);
  EXPECT_EQ(ticket.size(), 112u);
  EXPECT_TRUE(secret_form(ticket.substr(0, 64)));
  struct Case {
    const char* name;
    std::function<bool()> redeem;
    bool good;
  };
  PageTickets later(secret);  // a new start on the same secret
  const std::string aged = tickets.issue(now), young = tickets.issue(now), twice = tickets.issue(now);
  std::string upper = tickets.issue(now);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"another secret's", [&] { return other.redeem(ticket, now); }, false},
      {"fresh", [&] { return tickets.redeem(ticket, now); }, true},
      {"used", [&] { return tickets.redeem(ticket, now); }, false},
      {"at the end of its life", [&] { return tickets.redeem(young, now + PageTickets::LIFE); }, true},
      {"past its life", [&] { return tickets.redeem(aged, now + PageTickets::LIFE + 1); }, false},
      {"in another start", [&] { return later.redeem(twice, now + 5); }, true},
      {"again in that start", [&] { return later.redeem(twice, now + 6); }, false},
      {"in upper case", [&] { return tickets.redeem(upper, now); }, false},
      {"cut short", [&] { return tickets.redeem(tickets.issue(now).substr(0, 111), now); }, false},
      {"empty", [&] { return tickets.redeem("", now); }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.redeem(), c.good) << c.name;
}

// The engine's signatures are made in the form WebCrypto checks (r and s),
// fresh each time, and checked with its public key.
TEST(EngineSigner, SignaturesCheckWithThePublicKey) {
  EngineSigner signer(std::string(64, '3')), same(std::string(64, '3')), other(std::string(64, '4'));
  EXPECT_EQ(signer.public_key(), same.public_key());
  EXPECT_NE(signer.public_key(), other.public_key());
  const std::string message = challenge_message(std::string(64, 'a'), std::string(64, 'b'));
  EXPECT_EQ(message, "velatone engine\n" + std::string(64, 'a') + "\n" + std::string(64, 'b'));
  const std::string a = signer.sign(message), b = signer.sign(message);
  EXPECT_TRUE(signed_by(signer.public_key(), a, message));
  EXPECT_TRUE(signed_by(signer.public_key(), b, message));
  EXPECT_FALSE(signed_by(other.public_key(), a, message));
  EXPECT_FALSE(signed_by(signer.public_key(), a, message + "x"));
}

// Velatone registers no service worker: every fetch of a worker's script,
// whatever its path, gets the script that removes the worker and reloads
// its pages, never cached. The guard still decides first; requests without
// the header are routed as always.
TEST_F(Service, WorkerScriptFetchesGetTheRemovalScript) {
  struct Case {
    std::string method, target, headers;
    int status;
    bool script;
  };
  const std::string worker = "Service-Worker: script\r\n";
  const std::vector<Case> cases = {
      {"GET", "/sw.js", worker, 200, true},
      {"GET", "/", worker, 200, true},
      {"GET", "/api/sessions", worker, 200, true},
      {"GET", "/sw.js", worker + "Sec-Fetch-Site: cross-site\r\n", 403, false},
      {"GET", "/sw.js", "", 404, false},
      {"GET", "/api/version", "Service-Worker: other\r\n", 200, false},
  };
  for (const Case& c : cases) {
    RawReply r = raw(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.headers;
    const bool script = r.body.find("registration.unregister()") != std::string::npos;
    EXPECT_EQ(script, c.script) << c.target << " " << c.headers;
    if (!c.script) continue;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_NE(r.body.find("skipWaiting()"), std::string::npos);
    EXPECT_NE(r.body.find("navigate("), std::string::npos);
  }
  // A body sent with it is not left on the connection.
  RawReply r = raw("POST", "/sw.js", worker + "Content-Type: text/plain\r\n", "x", true, 1000);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.closed);
}

// Bodies nested very deep are invalid JSON: strict routes refuse them,
// lenient ones read them as an empty object, and nothing stores them.
TEST_F(Service, DeeplyNestedBodiesAreInvalidJson) {
  std::string sid = engine::new_session("deep")["id"];
  Json done = engine::load(sid);
  done["status"] = "done";
  engine::save(sid, done);
  const std::string deep = "{\"vocabulary\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string just_too_deep =
      "{\"vocabulary\": " + std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']') + "}";
  struct Case {
    const char* method;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {{"PUT", "/api/settings", 400},
                                   {"PUT", "/api/sessions/" + sid, 400},
                                   {"POST", "/api/sessions/" + sid + "/retranscribe", 200},
                                   {"POST", "/api/support/report", 200}};
  for (const std::string& body : {deep, just_too_deep}) {
    for (const Case& c : cases) {
      RawReply r = raw(c.method, c.path, "Content-Type: application/json\r\n", body);
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << body.size();
    }
  }
  EXPECT_EQ(engine::get_settings()["vocabulary"], "");
  EXPECT_TRUE(log_events("request_failed").empty());
  EXPECT_EQ(client().Get("/api/version")->status, 200);
}

TEST_F(Service, BodiesAreReadOnlyAsDeclared) {
  Connection c(port());
  // No Content-Length: no body, answered at once; a small body a route does
  // not read is dropped; the connection stays usable for the next request.
  c.send("POST /api/terms/hide-reminder HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(c.reply(0).status, 200);
  c.send("POST /api/terms/hide-reminder HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.reply(0).status, 200);
  c.send("GET /api/terms HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  RawReply r = c.reply(0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["reminder"], false);
}

TEST_F(Service, BodyOverTheCapIsRefusedUnread) {
  Connection c(port());
  // Declared past the cap: refused before anything is read, and the
  // connection closes.
  c.send("PUT /api/settings HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(JSON_BODY_CAP + 1) + "\r\n\r\n{");
  RawReply r = c.reply(1000);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.closed);
  // Chunked past the cap: cut off at the cap.
  Connection d(port());
  std::string chunk(1 << 20, ' ');
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  d.send("PUT /api/settings HTTP/1.1\r\nHost: " + host() +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  try {
    for (int i = 0; i < 70; ++i) d.send(size + chunk + "\r\n");
  } catch (const std::runtime_error&) {
    // the server closed while we were still sending
  }
  RawReply cut = d.reply();
  EXPECT_EQ(cut.status, 413);
  EXPECT_TRUE(log_events("settings_changed").empty());
}

TEST_F(Service, NinthKeptAliveConnectionIsServed) {
  std::vector<std::unique_ptr<Connection>> open;
  for (int i = 0; i < 12; ++i) {
    open.push_back(std::make_unique<Connection>(port()));
    open.back()->send("GET /api/record HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(open.back()->reply(0).status, 200) << "connection " << i;
  }
  // All stay open and keep answering.
  for (auto& c : open) {
    c->send("GET /api/record HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(c->reply(0).status, 200);
  }
}

// A kept-alive connection serves requests sent together in one write, a
// body included, each in turn; left idle, it is closed by the server once
// its keep-alive time has passed.
TEST_F(Service, KeptAliveConnectionServesEachRequestInTurn) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string body = "{\"language\": \"es\"}";
  Connection c(port());
  c.send("GET /api/record HTTP/1.1\r\n" + h + "\r\n" +
         "PUT /api/settings HTTP/1.1\r\n" + h + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body +
         "GET /api/settings HTTP/1.1\r\n" + h + "\r\n");
  EXPECT_EQ(c.reply().status, 200);
  EXPECT_EQ(c.reply().status, 200);
  RawReply settings = c.reply();
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(Json::parse(settings.body)["language"], "es");
  c.send("GET /api/version HTTP/1.1\r\n" + h + "\r\n");
  RawReply last = c.reply(60000);
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(last.closed);
}

TEST_F(Service, SecondServiceOnTheSamePortCannotBind) {
  app::Service second(addresses_for(port()), route_table());
  EXPECT_FALSE(second.bind());
}

TEST(RouteTable, LookupMatchesWholeSegments) {
  std::vector<Route> routes = {
      {"GET", "/api/sessions/<sid>", nullptr},
      {"PUT", "/api/sessions/<sid>", nullptr},
      {"GET", "/api/sessions/<sid>/export/<fmt>", nullptr},
  };
  Lookup a = lookup(routes, "GET", "/api/sessions/abc");
  ASSERT_TRUE(a.match);
  EXPECT_EQ(a.match->index, 0u);
  EXPECT_EQ(a.match->params, std::vector<std::string>{"abc"});
  Lookup b = lookup(routes, "PUT", "/api/sessions/abc");
  ASSERT_TRUE(b.match);
  EXPECT_EQ(b.match->index, 1u);
  Lookup c = lookup(routes, "GET", "/api/sessions/a/export/txt");
  ASSERT_TRUE(c.match);
  EXPECT_EQ(c.match->params, (std::vector<std::string>{"a", "txt"}));
  EXPECT_EQ(lookup(routes, "GET", "/api/sessions/").status, 404);
  EXPECT_EQ(lookup(routes, "GET", "/api/sessions/a/b").status, 404);
  EXPECT_EQ(lookup(routes, "GET", std::string("/api/sessions/a\0b", 17)).match->params[0], std::string("a\0b", 3));
  Lookup d = lookup(routes, "DELETE", "/api/sessions/x");
  EXPECT_EQ(d.status, 405);
  EXPECT_EQ(d.allow, (std::vector<std::string>{"GET", "HEAD", "PUT"}));
  Lookup head = lookup(routes, "HEAD", "/api/sessions/x");
  ASSERT_TRUE(head.match);
  EXPECT_EQ(head.match->index, 0u);
}


// Only a full disk or quota, told by its code or by the system's words in a
// message passed on, gives the message naming the folder.
TEST(FailureMessage, NamesAFullDisk) {
  const fs::path data = "/home/ann/.local/share/Velatone";
  const std::string full = "There is not enough free space in /home/ann/.local/share/Velatone.";
  auto nested = [] {
    try {
      throw std::system_error(ENOSPC, std::generic_category(), "write");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("cannot save"));
    }
  };
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string message;
  } cases[] = {
      {"no space", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); }, full},
      {"quota", [] { throw std::system_error(EDQUOT, std::system_category(), "write"); }, full},
      {"file system", [] { throw fs::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device)); },
       full},
      {"the system's words from a program", [] { throw std::runtime_error("ffmpeg: No space left on device"); }, full},
      {"nested", nested, full},
      {"read-only", [] { throw std::system_error(EROFS, std::generic_category(), "write"); }, SOMETHING_WENT_WRONG},
      {"anything else", [] { throw std::logic_error("bug"); }, SOMETHING_WENT_WRONG},
      {"not an exception", [] { throw 3; }, SOMETHING_WENT_WRONG},
  };
  for (const Case& c : cases) {
    try {
      c.fail();
    } catch (...) {
      EXPECT_EQ(failure_message(std::current_exception(), data), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace velatone::app
