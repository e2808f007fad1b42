#include "core/engine_supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tuple>

#include "core/backend_process.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Whether another socket can listen on 127.0.0.1:`port` (with
// SO_REUSEADDR, as a server would try).
bool can_listen(int port, bool v6 = false) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc = -1;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) rc = listen(fd, 1);
  close(fd);
  return rc == 0;
}

// The sockets listen on both loopback addresses of one port, close-on-exec
// above descriptor 9; while they are open nothing else can listen there, a
// second set included, which fails as "address in use"; once closed the
// port is free.
TEST(ListenSockets, HoldThePortOnBothLoopbackAddresses) {
  int port = 0;
  {
    ListenSockets held = ListenSockets::open(0);
    port = held.port();
    ASSERT_GT(port, 0);
    ASSERT_FALSE(held.fds().empty());
    for (int fd : held.fds()) {
      EXPECT_GT(fd, 9);
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      int listening = 0;
      socklen_t size = sizeof listening;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
      EXPECT_EQ(listening, 1);
    }
    EXPECT_FALSE(can_listen(port));
    const bool v6 = held.fds().size() == 2;
    if (v6) EXPECT_FALSE(can_listen(port, true));
    try {
      ListenSockets::open(port);
      ADD_FAILURE() << "a second set listened on the held port";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
    EXPECT_EQ(held.owner(true), PortOwner::child);
    EXPECT_EQ(held.owner(false), PortOwner::none);
  }
  EXPECT_TRUE(can_listen(port));
}

// An engine gets the sockets as descriptors 3 (and 4), told by
// TALLOWMERE_LISTEN_FDS, and nothing else of the host's.
TEST(ListenSockets, AreHandedToTheEngineFromDescriptorThree) {
  TempDir dir;
  ListenSockets held = ListenSockets::open(0);
  const int count = static_cast<int>(held.fds().size());
  int null = open("/dev/null", O_RDONLY);
  int stray = fcntl(null, F_DUPFD, 40);  // not close-on-exec: still not inherited
  close(null);
  ASSERT_GE(stray, 40);
  fs::path exe = dir.path() / kBackendExecutable;
  write_text(exe,
             "#!/bin/sh\n"
             "out=\"$TALLOWMERE_LISTEN_FDS\"\n"
             "for fd in 3 4; do if [ -S /dev/fd/$fd ]; then out=\"$out socket$fd\"; fi; done\n"
             "if [ \"$(readlink /proc/$$/fd/" + std::to_string(stray) + ")\" = /dev/null ]; then out=\"$out stray\"; fi\n"
             "echo \"$out\" > \"$PWD/seen\"\n");
  fs::permissions(exe, fs::perms::owner_all);
  BackendLayout layout{exe, dir.path(), std::nullopt};
  auto env = backend_environment({"PATH=/usr/bin:/bin", "TALLOWMERE_LISTEN_FDS=9"}, dir.path() / "data",
                                 std::nullopt, count);
  int pid = start_backend(layout, env, -1, held.fds());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(stray);
  EXPECT_EQ(read_text(dir.path() / "seen"), count == 2 ? "2 socket3 socket4\n" : "1 socket3\n");
}

// The page channel is handed after the sockets, named by
// TALLOWMERE_PAGE_FD: what the engine writes there reaches the window once
// the window has closed its own copy of the engine's end.
TEST(PageChannel, TheEngineTellsTheWindowAfterTheSockets) {
  TempDir dir;
  ListenSockets held = ListenSockets::open(0);
  const int count = static_cast<int>(held.fds().size());
  PageChannel channel = PageChannel::open();
  EXPECT_GT(channel.engine_end(), 9);
  EXPECT_EQ(fcntl(channel.window_end(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  fs::path exe = dir.path() / kBackendExecutable;
  write_text(exe,
             "#!/bin/sh\n"
             "echo \"$TALLOWMERE_PAGE_FD\" > \"$PWD/seen\"\n"
             "printf '{\"engine\": \"04%0128d\", \"key\": \"%064d\", \"page\": \"%064d\"}' 1 2 3 >&\"$TALLOWMERE_PAGE_FD\"\n");
  fs::permissions(exe, fs::perms::owner_all);
  BackendLayout layout{exe, dir.path(), std::nullopt};
  auto env = backend_environment({"PATH=/usr/bin:/bin", "TALLOWMERE_PAGE_FD=40"}, dir.path() / "data", std::nullopt,
                                 count, true);
  std::vector<int> handed = held.fds();
  handed.push_back(channel.engine_end());
  int pid = start_backend(layout, env, -1, handed);
  channel.close_engine_end();
  auto secrets = read_page_secrets(channel.window_end(), 30s);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(read_text(dir.path() / "seen"), std::to_string(3 + count) + "\n");
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->engine, "04" + std::string(127, '0') + "1");
  EXPECT_EQ(secrets->key, std::string(63, '0') + "2");
  EXPECT_EQ(secrets->page, std::string(63, '0') + "3");
}

// The window takes the engine's message only whole and of the right forms.
TEST(PageChannel, OnlyAWholeMessageOfTheRightFormsIsTaken) {
  const std::string engine = "04" + std::string(128, 'a'), key(64, 'b'), page(64, 'c');
  auto message = [](const std::string& e, const std::string& k, const std::string& p) {
    return "{\"engine\": \"" + e + "\", \"key\": \"" + k + "\", \"page\": \"" + p + "\"}";
  };
  const std::string whole = message(engine, key, page);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool close;  // the engine closes its end after the writes
    bool taken;
  };
  const std::vector<Case> cases = {
      {"whole", {whole}, false, true},
      {"in pieces", {whole.substr(0, 10), whole.substr(10, 100), whole.substr(110)}, false, true},
      {"with more fields", {"{\"start\": 1, " + whole.substr(1)}, true, true},
      {"cut by the engine's end", {whole.substr(0, 100)}, true, false},
      {"nothing", {}, true, false},
      {"nothing yet", {}, false, false},
      {"not an object", {"[" + whole + "]"}, true, false},
      {"a key in capitals", {message(engine, std::string(64, 'B'), page)}, false, false},
      {"a short token", {message(engine, key, page.substr(1))}, false, false},
      {"a compressed point", {message("02" + engine.substr(2), key, page)}, false, false},
      {"a point too long", {message(engine + "aa", key, page)}, false, false},
      {"a token of the wrong type", {"{\"engine\": \"" + engine + "\", \"key\": \"" + key + "\", \"page\": 1}"}, false, false},
  };
  for (const Case& c : cases) {
    PageChannel channel = PageChannel::open();
    for (const std::string& w : c.writes)
      ASSERT_EQ(write(channel.engine_end(), w.data(), w.size()), static_cast<ssize_t>(w.size()));
    if (c.close) channel.close_engine_end();
    auto secrets = read_page_secrets(channel.window_end(), c.close || c.taken ? 30s : 50ms);
    EXPECT_EQ(secrets.has_value(), c.taken) << c.name;
    if (secrets) EXPECT_EQ(std::make_tuple(secrets->engine, secrets->key, secrets->page), std::make_tuple(engine, key, page));
  }
}

// Three restarts within ten minutes, each after a pause twice the one
// before; once the older ones are forgotten the pause is short again.
TEST(RestartRule, ThreeRestartsInTenMinutesAfterGrowingPauses) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0{};
  struct Step {
    std::chrono::seconds at;
    std::optional<std::chrono::seconds> pause;  // none: refused
  };
  const Step steps[] = {
      {0s, 1s}, {60s, 2s}, {120s, 4s},  // three within the window
      {180s, std::nullopt},             // the fourth is refused
      {599s, std::nullopt},             // the first is still within ten minutes
      {600s, 4s},                       // ten minutes after the first: two still count
      {601s, std::nullopt},
      {1300s, 1s},                      // all forgotten
  };
  RestartRule rule;
  for (const Step& s : steps) EXPECT_EQ(rule.allow(t0 + s.at), s.pause) << s.at.count();
  rule.reset();
  EXPECT_EQ(rule.allow(t0 + 1301s), std::optional<clock::duration>(1s));
  RestartRule quick(3, std::chrono::minutes(10), std::chrono::milliseconds(50));
  EXPECT_EQ(quick.allow(t0), std::optional<clock::duration>(50ms));
  EXPECT_EQ(quick.allow(t0), std::optional<clock::duration>(100ms));
}

// Hung only once no probe was answered for the whole limit; any answer
// starts the count again; the watch ends when asked to.
TEST(WatchUntilHung, CountsFromTheLastAnswer) {
  struct Case {
    const char* name;
    std::string answers;  // one letter per probe: y answered, n not
    bool hung;
    int probes;           // made before the outcome
  } cases[] = {
      {"never answers", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", true, 11},
      {"answers now and then", std::string("nnnnnnnnnynnnnnnnnnynnnnnnnnny") + std::string(25, 'y'), false, 55},
      {"stops answering after a while", "yyy" + std::string(20, 'n'), true, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    int probes = 0;
    HealthWatch w;
    w.interval = 3;
    w.hung_after = 30;
    w.now = [&] { return now; };
    w.probe = [&] { return c.answers.at(probes++) == 'y'; };
    w.sleep = [&](double s) { now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(s)); };
    w.stop = [&] { return probes >= static_cast<int>(c.answers.size()); };
    EXPECT_EQ(watch_until_hung(w), c.hung);
    EXPECT_EQ(probes, c.probes);
  }
}

}  // namespace
}  // namespace velatone::host
