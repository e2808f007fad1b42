#include "core/readiness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(RecordingState, OnlyTheBackendsReplyCounts) {
  struct Case {
    const char* body;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"recording": false, "seconds": 0})", true},
      {R"({"recording": true, "seconds": 12, "extra": 1})", true},
      {R"({"recording": "no", "seconds": 0})", false},
      {R"({"recording": false})", false},
      {R"({"recording": false, "seconds": "0"})", false},
      {R"([false, 0])", false},
      {"<html>It works!</html>", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_recording_state(c.body), c.want) << c.body;
}

// A scripted wait: one entry per try, none = the request failed.
struct Script {
  std::vector<std::optional<std::string>> answers;
  PortOwner owner = PortOwner::child;
  bool running = true;
  int tries = 0;
  std::vector<double> sleeps;

  Readiness run(int limit = 120) {
    ReadinessWait w;
    w.probe = [this]() -> std::optional<std::string> {
      int i = tries++;
      return i < int(answers.size()) ? answers[i] : answers.back();
    };
    w.child_running = [this] { return running; };
    w.owner = [this] { return owner; };
    w.sleep = [this](double s) { sleeps.push_back(s); };
    w.tries = limit;
    return wait_for_backend(w);
  }
};

const std::string kState = R"({"recording": false, "seconds": 0})";

TEST(ReadinessWait, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> answers;
    PortOwner owner;
    bool running;
    Readiness want;
    int tries;
    size_t sleeps;
  };
  // `tries` counts the probes sent: none while the port's listener is not
  // our child's, so no probe reaches another program.
  const std::vector<Case> cases = {
      {"answers at once", {kState}, PortOwner::child, true, Readiness::ready, 1, 0},
      {"refused twice, then answers", {std::nullopt, std::nullopt, kState}, PortOwner::child, true,
       Readiness::ready, 3, 2},
      {"empty body every time: all tries, a sleep after each", {std::string()}, PortOwner::child, true,
       Readiness::no_answer, 120, 120},
      {"nothing ever listens: no probe, every sleep, then not started", {kState}, PortOwner::none, true,
       Readiness::not_started, 0, 120},
      {"another program holds the port: told at once, nothing sent", {kState}, PortOwner::other, false,
       Readiness::foreign, 0, 0},
      {"another program holds the port while our child runs", {std::string("<html/>")}, PortOwner::other, true,
       Readiness::foreign, 0, 0},
      {"our child ended: no more tries, and its listener no longer counts", {kState}, PortOwner::child, false,
       Readiness::not_started, 0, 0},
      {"our child ended and nothing listens", {kState}, PortOwner::none, false, Readiness::not_started, 0, 0},
      {"a reply that is not the recording state", {std::string("{}")}, PortOwner::child, true, Readiness::no_answer,
       120, 120},
  };
  for (const Case& c : cases) {
    Script s;
    s.answers = c.answers;
    s.owner = c.owner;
    s.running = c.running;
    EXPECT_EQ(s.run(), c.want) << c.name;
    EXPECT_EQ(s.tries, c.tries) << c.name;
    EXPECT_EQ(s.sleeps.size(), c.sleeps) << c.name;
    for (double d : s.sleeps) EXPECT_EQ(d, 0.25);
  }
}

// The child ends while the wait runs: the tries stop there, and what then
// holds the port tells the outcome.
TEST(ReadinessWait, EndsWhenTheChildEnds) {
  struct Case {
    const char* name;
    PortOwner after;
    Readiness want;
  };
  for (const Case& c : std::vector<Case>{{"nothing listens", PortOwner::none, Readiness::not_started},
                                         {"another program took the port", PortOwner::other, Readiness::foreign}}) {
    int tries = 0;
    bool running = true;
    ReadinessWait w;
    w.probe = [&]() -> std::optional<std::string> {
      if (++tries == 3) running = false;
      return std::nullopt;
    };
    w.child_running = [&] { return running; };
    w.owner = [&] { return running ? PortOwner::child : c.after; };
    w.sleep = [](double) {};
    EXPECT_EQ(wait_for_backend(w), c.want) << c.name;
    EXPECT_EQ(tries, 3) << c.name;
  }
}

// A /proc stand-in: the tcp tables and one process's descriptors.
void fake_proc(const fs::path& root, const std::string& tcp, const std::string& tcp6, int pid,
               const std::vector<std::string>& fd_targets) {
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  write_text(root / "net" / "tcp", header + tcp);
  write_text(root / "net" / "tcp6", header + tcp6);
  fs::create_directories(root / std::to_string(pid) / "fd");
  int n = 0;
  for (const std::string& t : fd_targets) fs::create_symlink(t, root / std::to_string(pid) / "fd" / std::to_string(n++));
}

std::string tcp_line(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000     0        0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortOwner, ReadsListenersAndTheChildsDescriptors) {
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    std::vector<std::string> fds;
    PortOwner want;
  };
  const std::vector<Case> cases = {
      {"nobody listens", "", "", {"socket:[111]"}, PortOwner::none},
      {"our child on loopback", tcp_line("0100007F:1435", "0A", "111"), "", {"pipe:[5]", "socket:[111]"},
       PortOwner::child},
      {"another process on loopback", tcp_line("0100007F:1435", "0A", "222"), "", {"socket:[111]"},
       PortOwner::other},
      {"another process on every address", tcp_line("00000000:1435", "0A", "222"), "", {"socket:[111]"},
       PortOwner::other},
      {"another process on IPv6 any", "", tcp_line("00000000000000000000000000000000:1435", "0A", "333"),
       {"socket:[111]"}, PortOwner::other},
      {"a connection, not a listener", tcp_line("0100007F:1435", "01", "222"), "", {}, PortOwner::none},
      {"another port", tcp_line("0100007F:1436", "0A", "222"), "", {}, PortOwner::none},
      {"another address", tcp_line("0200007F:1435", "0A", "222"), "", {}, PortOwner::none},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fake_proc(dir.path(), c.tcp, c.tcp6, 42, c.fds);
    EXPECT_EQ(port_owner(42, 5173, dir.path()), c.want) << c.name;
  }
}

int listen_loopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(PortOwner, RealListenerOfThisProcess) {
  int port = 0;
  int fd = listen_loopback(port);
  EXPECT_EQ(port_owner(getpid(), port), PortOwner::child);
  EXPECT_EQ(port_owner(getppid(), port), PortOwner::other);
  close(fd);
  EXPECT_EQ(port_owner(getpid(), port), PortOwner::none);
}

TEST(HttpGet, BodyWhateverTheStatusAndNoneWhenRefused) {
  httplib::Server server;
  server.Get("/api/record", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/api/record", 5), "busy");
  server.stop();
  t.join();
  EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/api/record", 5), std::nullopt);
}

}  // namespace
}  // namespace velatone::host
