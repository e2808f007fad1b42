// The web service over loopback: GET "/api/record" from 8 kept-alive
// connections (target: at least 20,000 requests a second), and the time
// from starting the backend program to its first answer (target: under
// 200 ms). A timing program: prints its figures.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "app/service.h"
#include "engine/store/engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its whole reply; false when the connection fails.
bool exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[4096];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t head = buffer.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    size_t at = buffer.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
    if (buffer.size() >= head + 4 + length) return buffer.compare(9, 3, "200") == 0;
  }
}

void requests_per_second() {
  char tmpl[] = "/tmp/velatone-bench-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  setenv("TALLOWMERE_DATA", data.c_str(), 1);
  velatone::engine::setup();
  velatone::app::Service service(velatone::app::addresses_for(0), velatone::app::route_table());
  if (!service.bind()) throw std::runtime_error("cannot bind");
  std::thread server([&] { service.listen(); });
  const int port = service.addresses().port;
  const std::string request =
      "GET /api/record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  constexpr int CONNECTIONS = 8;
  constexpr auto DURATION = std::chrono::seconds(3);
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> clients;
  auto until = Clock::now() + DURATION;
  auto start = Clock::now();
  for (int i = 0; i < CONNECTIONS; ++i)
    clients.emplace_back([&] {
      int fd = connect_to(port);
      std::string buffer;
      long n = 0;
      while (Clock::now() < until) {
        if (!exchange(fd, request, buffer)) {
          ++failed;
          break;
        }
        ++n;
      }
      done += n;
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("GET /api/record, %d kept-alive connections: %.0f requests/s (%ld requests, %ld failed)\n",
              CONNECTIONS, done / seconds, done.load(), failed.load());
  service.stop();
  server.join();
  velatone::engine::shutdown();
  fs::remove_all(data);
}

void start_to_first_answer() {
  std::vector<double> times;
  for (int run = 0; run < 7; ++run) {
    char tmpl[] = "/tmp/velatone-bench-XXXXXX";
    fs::path data = mkdtemp(tmpl);
    int port = 20000 + (getpid() + run) % 20000;
    setenv("TALLOWMERE_DATA", data.c_str(), 1);
    setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
    std::string program = VELATONE_BACKEND_PROGRAM, flag = "--server-only";
    char* argv[] = {program.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto t0 = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) throw std::runtime_error("cannot start");
    posix_spawn_file_actions_destroy(&actions);
    const std::string request =
        "GET /api/record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::string buffer;
    bool answered = false;
    while (!answered && Clock::now() - t0 < std::chrono::seconds(10)) {
      int fd = connect_to(port);
      if (fd >= 0) {
        answered = exchange(fd, request, buffer);
        ::close(fd);
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fs::remove_all(data);
    if (answered) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  if (times.empty()) {
    std::printf("backend start to first answer: no answer\n");
    return;
  }
  std::printf("backend start to first answer: median %.1f ms, worst %.1f ms (%zu runs)\n", times[times.size() / 2],
              times.back(), times.size());
}

}  // namespace

int main() {
  requests_per_second();
  start_to_first_answer();
}
