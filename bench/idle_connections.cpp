// The owner's GET /api/sessions while another local account holds 20,000
// idle connections to the service (target: median under 50 ms), with no
// process limit and with a limit of 400 threads for the owner; then while
// the other account, holding 19,000 idle connections, opens and at once
// closes 3,000 more (target: 95th percentile under 250 ms, none failed).
// The owner and the other account are played by two unused user ids, so it
// must run as root:
//   sudo build/bench/bench_idle_connections [idle connections] [opened and closed]
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "app/service.h"
#include "engine/store/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t OWNER = 65533;  // the user who runs the service
constexpr uid_t OTHER = 65534;  // another local account ("nobody")
constexpr int SAMPLES = 200;

bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

void write_all(int fd, const void* data, size_t size) {
  if (write(fd, data, size) != static_cast<ssize_t>(size)) _exit(3);
}
template <class T>
bool read_value(int fd, T& value) {
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

int connect_from(in_addr_t from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET /api/sessions on a new connection; its time in ms, -1 when it failed.
double one_request(int port) {
  const std::string request = "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  auto start = Clock::now();
  int fd = connect_from(INADDR_LOOPBACK, port);
  if (fd < 0) return -1;
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  char chunk[4096];
  for (ssize_t n; ok && (n = read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<size_t>(n));
  close(fd);
  if (!ok || reply.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The service of the owner, in a process of its own: reports its port on
// `out`, then for each byte read from `in` measures SAMPLES requests and
// reports their median and slowest time (ms) and the failures.
[[noreturn]] void owner(const fs::path& home, bool limited, int in, int out) {
  setenv("TALLOWMERE_DATA", (home / "data").c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  if (!become(OWNER)) _exit(2);
  if (limited) {
    rlimit threads{400, 400};
    if (setrlimit(RLIMIT_NPROC, &threads) != 0) _exit(2);
  }
  velatone::engine::setup();
  static velatone::app::Service service(velatone::app::addresses_for(0), velatone::app::route_table());
  if (!service.bind()) _exit(2);
  std::thread([] { service.listen(); }).detach();
  const int port = service.addresses().port;
  write_all(out, &port, sizeof port);
  char go;
  while (read(in, &go, 1) == 1) {
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < SAMPLES; ++i) {
      double t = one_request(port);
      if (t < 0) ++failed; else ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    double figures[4] = {ms.empty() ? -1 : ms[ms.size() / 2], ms.empty() ? -1 : ms[ms.size() * 95 / 100],
                         ms.empty() ? -1 : ms.back(), static_cast<double>(failed)};
    write_all(out, figures, sizeof figures);
  }
  _exit(0);
}

// Another account's idle connections, opened from `from`: reports how many
// it opened on `out`; then, for each byte read from `in`, opens and at once
// closes `churn` more and reports how many it opened; holds the idle ones
// until `in` closes.
[[noreturn]] void other(int port, int count, int churn, in_addr_t from, int in, int out) {
  rlimit files{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  setrlimit(RLIMIT_NOFILE, &files);  // raised while still root
  if (!become(OTHER)) _exit(2);
  int opened = 0;
  for (int i = 0; i < count; ++i)
    if (connect_from(from, port) >= 0) ++opened;
  write_all(out, &opened, sizeof opened);
  char byte;
  while (read(in, &byte, 1) > 0) {
    int closed = 0;
    for (int i = 0; i < churn; ++i) {
      int fd = connect_from(from, port);
      if (fd < 0) continue;
      close(fd);
      ++closed;
    }
    write_all(out, &closed, sizeof closed);
  }
  _exit(0);
}

// `churn` 0: measures without and with `idle` connections of another
// account; else also while it opens and closes `churn` more.
void run(const fs::path& home, bool limited, int idle, int churn, in_addr_t from) {
  int to_owner[2], from_owner[2];
  if (pipe(to_owner) != 0 || pipe(from_owner) != 0) throw std::runtime_error("pipe");
  pid_t service = fork();
  if (service == 0) {
    close(to_owner[1]);
    close(from_owner[0]);
    owner(home, limited, to_owner[0], from_owner[1]);
  }
  close(to_owner[0]);
  close(from_owner[1]);
  int port = 0;
  if (!read_value(from_owner[0], port)) throw std::runtime_error("the service did not start");
  auto measure = [&](const char* when) {
    write_all(to_owner[1], "m", 1);
    double figures[4];
    if (!read_value(from_owner[0], figures)) throw std::runtime_error("no figures");
    std::printf("  %-60s median %7.2f ms, p95 %8.2f ms, slowest %8.2f ms, %d failed (%d requests)\n", when,
                figures[0], figures[1], figures[2], static_cast<int>(figures[3]), SAMPLES);
  };
  std::printf("%s:\n", churn ? "another account opens and closes connections"
                       : limited ? "owner limited to 400 threads (RLIMIT_NPROC)" : "no process limit");
  measure("no other connections");
  int hold[2], report[2];
  if (pipe(hold) != 0 || pipe(report) != 0) throw std::runtime_error("pipe");
  pid_t flood = fork();
  if (flood == 0) {
    close(hold[1]);
    close(report[0]);
    other(port, idle, churn, from, hold[0], report[1]);
  }
  close(hold[0]);
  close(report[1]);
  if (!churn) measure("while another account opens its connections");
  int opened = 0;
  if (!read_value(report[0], opened)) throw std::runtime_error("the other account failed");
  measure(("with " + std::to_string(opened) + " idle connections of another account").c_str());
  if (churn) {
    // The owner measures while the other account opens and closes its
    // connections; the owner's requests start as its burst does.
    write_all(hold[1], "c", 1);
    measure(("while it opens and closes " + std::to_string(churn) + " more").c_str());
    int closed = 0;
    if (!read_value(report[0], closed)) throw std::runtime_error("the other account failed");
    std::printf("  (it opened and closed %d)\n", closed);
    measure("after its burst");
  }
  close(hold[1]);
  close(report[0]);
  waitpid(flood, nullptr, 0);
  close(to_owner[1]);
  close(from_owner[0]);
  waitpid(service, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "run as root: the owner and the other account are two unused user ids\n");
    return 1;
  }
  const int idle = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int churn = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3000;
  char tmpl[] = "/tmp/velatone-bench-idle-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  fs::create_directories(home / "data");
  for (const auto& p : {home, home / "data"})
    if (chown(p.c_str(), OWNER, OWNER) != 0) return 1;
  // Each run connects from an address of its own, so the connections the
  // service closed (waiting out their time on its side) leave the next run
  // ports enough.
  run(home, false, idle, 0, INADDR_LOOPBACK + 1);
  run(home, true, idle, 0, INADDR_LOOPBACK + 2);
  run(home, false, idle * 19 / 20, churn, INADDR_LOOPBACK + 3);
  fs::remove_all(home);
  return 0;
}
