// The web service over loopback: GET "/api/record" from 8 kept-alive
// connections (target: at least 20,000 requests a second), the time of a
// request on a new connection and of finding who holds a connection's other
// end (checked once per connection), and the time from starting the backend
// program to its first answer (target: under 200 ms). A timing program:
// prints its figures.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_owner.h"
#include "app/routes.h"
#include "app/service.h"
#include "engine/store/engine.h"
#include "server_process.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sends one request and reads its whole reply; false when the connection fails.
bool exchange(int fd, const std::string& request, std::string& buffer) {
  // A request sent only in part counts as a failure, since there is no loop to send the rest.
  // MSG_NOSIGNAL makes a connection closed by the server an error return instead of a SIGPIPE that
  // would end the program.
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
    // Without a Content-Length the reply counts as complete once its head has ended. The 16 is the
    // length of "Content-Length: ".
    size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
    // With the head ending at offset 100 and a length of 50, 154 bytes must have arrived, the
    // blank line's 4 included. In "HTTP/1.1 200 OK" the status starts at offset 9, so a whole
    // reply with another status also gives false.
    if (buffer.size() >= head + 4 + length) return buffer.compare(9, 3, "200") == 0;
  }
}

// A service on a fresh data folder at a free port, for one figure.
class RunningService {
 public:
  // The folder and TALLOWMERE_DATA come first, then the engine, then the service. bind() runs on
  // the caller's thread, so a failure throws here, before the server thread exists.
  RunningService() {
    char tmpl[] = "/tmp/velatone-bench-XXXXXX";
    data_ = mkdtemp(tmpl);
    setenv("TALLOWMERE_DATA", data_.c_str(), 1);
    velatone::engine::setup();
    service_ = std::make_unique<velatone::app::Service>(velatone::app::addresses_for(0),
                                                        velatone::app::route_table());
    if (!service_->bind()) throw std::runtime_error("cannot bind");
    server_ = std::thread([this] { service_->listen(); });
  }
  // Undoes the constructor in reverse: listen() has to return before join() can, the service goes
  // before the engine shuts down, and the folder is removed last.
  ~RunningService() {
    service_->stop();
    server_.join();
    service_.reset();
    velatone::engine::shutdown();
    fs::remove_all(data_);
  }
  int port() const { return service_->addresses().port; }

 private:
  fs::path data_;
  // Held by pointer because it can only be built in the constructor's body, after the engine's
  // setup.
  std::unique_ptr<velatone::app::Service> service_;
  std::thread server_;
};

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: {4, 1, 3, 2} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void requests_per_second() {
  RunningService running;
  const int port = running.port();
  const std::string request =
      "GET /api/record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  constexpr int CONNECTIONS = 8;
  constexpr int RUNS = 5;
  constexpr auto DURATION = std::chrono::seconds(2);
  std::vector<double> rates;
  long failed_total = 0;
  for (int run = 0; run < RUNS; ++run) {
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> clients;
    // One deadline shared by the clients of a run, however late each thread starts.
    auto until = Clock::now() + DURATION;
    auto start = Clock::now();
    for (int i = 0; i < CONNECTIONS; ++i)
      clients.emplace_back([&] {
        int fd = velatone::testing::connect_loopback(port);
        std::string buffer;
        long n = 0;
        while (Clock::now() < until) {
          // A client stops at its first failure, so a run adds at most 8 to the failed count, and
          // its other clients carry on.
          if (!exchange(fd, request, buffer)) {
            ++failed;
            break;
          }
          ++n;
        }
        // Added once per client, so the threads don't contend for the atomic on every request.
        done += n;
        ::close(fd);
      });
    for (auto& t : clients) t.join();
    // Divides by the time really taken, as the last requests end after the deadline: 50,000 in
    // 2.01 s is about 24,876 a second.
    rates.push_back(done / std::chrono::duration<double>(Clock::now() - start).count());
    failed_total += failed;
  }
  std::printf("GET /api/record, %d kept-alive connections: median %.0f requests/s of %d runs (%ld failed)\n",
              CONNECTIONS, median(rates), RUNS, failed_total);
}

// One request on a connection of its own, one connection after another:
// the connection's whole cost, its owner check included.
void new_connections() {
  RunningService running;
  const int port = running.port();
  const std::string request =
      "GET /api/record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  constexpr int COUNT = 3000;
  std::vector<double> micros;
  std::string buffer;
  for (int i = 0; i < COUNT; ++i) {
    auto t0 = Clock::now();
    int fd = velatone::testing::connect_loopback(port);
    bool ok = fd >= 0 && exchange(fd, request, buffer);
    if (fd >= 0) ::close(fd);
    // Throwing here means that the median covers answered requests only.
    if (!ok) throw std::runtime_error("a request on a new connection failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("GET /api/record on a new connection: median %.1f us (%d connections)\n", median(micros), COUNT);
}

// The owner check alone, on a live connection.
void owner_lookup() {
  // Nothing accepts on this socket: the kernel completes the handshake for a connection waiting in
  // the backlog, which is enough for a live one. The port is left at 0 so that the kernel picks a
  // free one, read back with getsockname.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(server, 1);
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &size);
  const int port = ntohs(a.sin_port);
  int client = velatone::testing::connect_loopback(port);
  sockaddr_in mine{};
  size = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size);
  // Seen from the server's side: the peer is the client's end, and local is the listening port.
  const velatone::Endpoint peer{"127.0.0.1", ntohs(mine.sin_port)}, local{"127.0.0.1", port};
  constexpr int COUNT = 5000;
  auto by_diagnostics = [&] {
    auto told = velatone::peer_by_diagnostics(peer, local);
    return told && told->open ? told->owner : std::nullopt;
  };
  auto from_tables = [&] {
    // The socket tables are read anew on every call, so that reading is part of the figure.
    auto told = velatone::peers_in_tables(velatone::read_socket_tables(), {{peer, local}}).front();
    return told.open ? told.owner : std::nullopt;
  };
  using Ask = std::function<std::optional<uid_t>()>;
  for (auto [name, ask] : {std::pair<const char*, Ask>{"socket diagnostics", by_diagnostics},
                           {"/proc/net/tcp", from_tables}}) {
    std::vector<double> micros;
    for (int i = 0; i < COUNT; ++i) {
      auto t0 = Clock::now();
      // The client socket belongs to this process, so its owner must be the effective user. An
      // empty answer is unequal to any uid and throws too.
      if (ask() != geteuid()) throw std::runtime_error("the owner was not found");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("owner of a connection by %s: median %.1f us\n", name, median(micros));
  }
  ::close(client);
  ::close(server);
}

void start_to_first_answer() {
  std::vector<double> times;
  for (int run = 0; run < 7; ++run) {
    char tmpl[] = "/tmp/velatone-bench-XXXXXX";
    fs::path data = mkdtemp(tmpl);
    // Gives 20000 to 39999, a different port for each run: process 12345 in run 2 gets 32347.
    int port = 20000 + (getpid() + run) % 20000;
    auto t0 = Clock::now();
    const pid_t pid = velatone::bench::start_server_only(VELATONE_BACKEND_PROGRAM, data, port);
    if (pid < 0) throw std::runtime_error("cannot start");
    const std::string request =
        "GET /api/record HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::string buffer;
    bool answered = false;
    // Connecting fails until the backend listens, so it is retried after 1 ms pauses, which limits
    // how fine the figure is. After 10 seconds the run is given up and left out of the times.
    while (!answered && Clock::now() - t0 < std::chrono::seconds(10)) {
      int fd = velatone::testing::connect_loopback(port);
      if (fd >= 0) {
        answered = exchange(fd, request, buffer);
        ::close(fd);
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    kill(pid, SIGKILL);
    // Waits for the killed backend to be gone before its folder is removed, and leaves no zombie.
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

// Each figure takes down its own service or sockets before the next starts, so they don't compete
// for the machine.
int main() {
  requests_per_second();
  new_connections();
  owner_lookup();
  start_to_first_answer();
}
