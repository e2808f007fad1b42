// What one idle editor page costs the backend: the page follows the engine
// every 3 s (the session list and the open session, both answered 304 while
// nothing changes) over one kept-alive connection, as Chromium sends them.
// The backend program runs in a process of its own; its CPU time (user and
// system, from /proc/<pid>/stat) is read before and after and given per two
// minutes (target: at most 0.3 CPU-s), beside the same backend left without
// any page. A timing program: bench_idle_page [seconds per figure, 60]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "records.h"
#include "server_process.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto FOLLOW_EVERY = std::chrono::seconds(3);

// The process's CPU time so far in seconds: user and system time of all
// its threads.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The page's browser: one connection kept alive while the server keeps it,
// a new one when the server has closed it.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}
  // The page's token, which its requests carry.
  std::string token;
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);
  }

  // One GET with the page's headers; the reply's status and head.
  int get(const std::string& path, const std::string& extra, std::string* head_out = nullptr) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nConnection: keep-alive\r\n"
                                "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                "Chrome/139.0.0.0 Safari/537.36\r\n"
                                "Accept: */*\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
                                "Sec-Fetch-Dest: empty\r\nX-Velatone-Page: " + token + "\r\nReferer: " +
                                origin + "/\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n" + extra + "\r\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && (fd_ = velatone::testing::connect_loopback(port_)) < 0) return -1;
      std::string head;
      int status = exchange(request, head);
      if (status > 0) {
        if (head_out) *head_out = head;
        return status;
      }
      ::close(fd_);  // closed by the server meanwhile: the browser opens another
      fd_ = -1;
      ++reconnects;
    }
    return -1;
  }

  int reconnects = 0;

 private:
  int exchange(const std::string& request, std::string& head) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return -1;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t at = buffer.find("Content-Length: ");
      size_t length = at == std::string::npos || at > end ? 0 : std::stoul(buffer.substr(at + 16));
      if (buffer.size() < end + 4 + length) continue;
      head = buffer.substr(0, end);
      if (head.find("Connection: close") != std::string::npos) {
        ::close(fd_);
        fd_ = -1;
      }
      return std::stoi(buffer.substr(9, 3));
    }
  }

  int port_;
  int fd_ = -1;
};

std::string etag_of(const std::string& head) {
  size_t at = head.find("ETag: ");
  return at == std::string::npos ? "" : head.substr(at + 6, head.find("\r\n", at) - at - 6);
}

// The backend program serving `data` on `port`; killed at the end.
class Backend {
 public:
  Backend(const fs::path& data, int port) {
    pid_ = velatone::bench::start_server_only(VELATONE_BACKEND_PROGRAM, data, port);
    if (pid_ < 0) throw std::runtime_error("cannot start");
  }
  ~Backend() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Figure {
  double cpu = 0;      // CPU-s of the backend per two minutes
  int requests = 0;
  int failed = 0;
  int reconnects = 0;
};

// The backend's CPU time over `span`, per two minutes, while `page` is
// followed every 3 s (or no page at all).
Figure measure(pid_t backend, int port, const std::string& token, const std::string& sid, bool page,
               std::chrono::seconds span) {
  Browser browser(port);
  browser.token = token;
  std::string list_tag, session_tag, head;
  if (page) {
    // The page's load: the list and the open session, read whole once.
    if (browser.get("/api/sessions", "", &head) != 200) throw std::runtime_error("the list was not read");
    list_tag = etag_of(head);
    if (browser.get("/api/sessions/" + sid, "", &head) != 200) throw std::runtime_error("the session was not read");
    session_tag = etag_of(head);
    std::this_thread::sleep_for(FOLLOW_EVERY);
  }
  Figure f;
  const double before = cpu_seconds(backend);
  const auto start = Clock::now(), until = start + span;
  for (auto next = start; next < until; next += FOLLOW_EVERY) {
    std::this_thread::sleep_until(next);
    if (!page) continue;
    const std::pair<std::string, std::string> follows[] = {{"/api/sessions", list_tag},
                                                           {"/api/sessions/" + sid, session_tag}};
    for (const auto& [path, tag] : follows) {
      ++f.requests;
      if (browser.get(path, "If-None-Match: " + tag + "\r\n") != 304) ++f.failed;
    }
  }
  std::this_thread::sleep_until(until);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu = (cpu_seconds(backend) - before) * 120.0 / elapsed;
  f.reconnects = browser.reconnects;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds span(argc > 1 ? std::max(6, std::atoi(argv[1])) : 60);
  char tmpl[] = "/tmp/velatone-bench-idle-page-XXXXXX";
  const fs::path data = mkdtemp(tmpl);
  // One session of an hour (1,500 lines) open in the page, among 20.
  velatone::bench::write_sessions(data, 20, 1500);
  std::string sid;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.is_directory()) sid = entry.path().filename().string();
  const int port = velatone::testing::free_port();
  {
    Backend backend(data, port);
    // Ready once it answers.
    Browser probe(port);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The page's token, which the backend writes before it answers.
    const fs::path token_file = data / "page-token";
    auto answers = [&] {
      if (!fs::exists(token_file)) return false;
      probe.token = velatone::read_file(token_file, velatone::Links::refuse);
      return probe.get("/api/version", "") == 200;
    };
    while (!answers()) {
      if (Clock::now() > deadline) throw std::runtime_error("the backend did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));  // the probe's connection has ended
    Figure none = measure(backend.pid(), port, probe.token, sid, false, span);
    std::printf("backend without a page:         %.3f CPU-s per 2 min (over %lld s)\n", none.cpu,
                static_cast<long long>(span.count()));
    Figure idle = measure(backend.pid(), port, probe.token, sid, true, span);
    std::printf("backend with one idle page:     %.3f CPU-s per 2 min (target: at most 0.3; over %lld s; "
                "%d follow requests, %d not 304, %d new connections)\n",
                idle.cpu, static_cast<long long>(span.count()), idle.requests, idle.failed, idle.reconnects);
  }
  fs::remove_all(data);
  return 0;
}
