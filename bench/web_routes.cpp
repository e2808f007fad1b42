// The session and upload routes driven over loopback on the real service:
//   upload of a one-hour part (115 MB): at least 300 MB/s, server memory
//     growth under 16 MB; a duplicate drained at the same speed, 0 bytes written;
//   session list of 500 sessions under 20 ms warm; a three-hour session read
//     under 30 ms, the same on every connection (first read included);
//   a 304 of the unchanged three-hour session under 1 ms of CPU, and a 304
//     of the unchanged list of 501 sessions;
//     exports of a three-hour session, load included: PDF, numbered
//     transcript and DOCX each under 40 ms.
// Page requests carry Chromium's request headers. A timing program: prints
// its figures.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "app/service.h"
#include "common/files.h"
#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/sessions.h"
#include "records.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using velatone::Json;
namespace engine = velatone::engine;
using Clock = std::chrono::steady_clock;

constexpr size_t PART_BYTES = 115'000'000;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

long long written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value;
  while (in >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

int connect_to(int port) {
  const int fd = velatone::testing::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  return fd;
}

void send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads one reply whole; returns its body (and its head, when asked).
std::string read_reply(int fd, std::string* head_out = nullptr) {
  std::string buf;
  char chunk[1 << 16];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("no reply");
    buf.append(chunk, static_cast<size_t>(n));
    size_t head = buf.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    size_t at = buf.find("Content-Length: ");
    size_t length = at == std::string::npos || at > head ? 0 : std::stoul(buf.substr(at + 16));
    if (buf.size() >= head + 4 + length) {
      if (head_out) *head_out = buf.substr(0, head);
      return buf.substr(head + 4, length);
    }
  }
}

// The service as the editor page reaches it: its port and the page's token.
struct Page {
  int port;
  std::string token;
};

// The request headers the editor page's fetch carries in Chromium, so the
// figures are what a user waits for (Accept-Encoding above all).
std::string page_headers(const Page& page) {
  const int port = page.port;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  return "Host: 127.0.0.1:" + std::to_string(port) +
         "\r\n"
         "X-Velatone-Page: " + page.token + "\r\n"
         "Connection: close\r\n"
         "sec-ch-ua-platform: \"Linux\"\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/139.0.0.0 Safari/537.36\r\n"
         "sec-ch-ua: \"Not;A=Brand\";v=\"99\", \"Chromium\";v=\"139\"\r\n"
         "sec-ch-ua-mobile: ?0\r\n"
         "Accept: */*\r\n"
         "Sec-Fetch-Site: same-origin\r\n"
         "Sec-Fetch-Mode: cors\r\n"
         "Sec-Fetch-Dest: empty\r\n"
         "Referer: " + origin + "/\r\n"
         "Accept-Encoding: gzip, deflate, br, zstd\r\n"
         "Accept-Language: en-US,en;q=0.9\r\n";
}

std::string get(const Page& page, const std::string& path) {
  int fd = connect_to(page.port);
  std::string req = "GET " + path + " HTTP/1.1\r\n" + page_headers(page) + "\r\n";
  send_all(fd, req.data(), req.size());
  std::string body = read_reply(fd);
  ::close(fd);
  return body;
}

// A GET with more header lines; returns the reply's head.
std::string get_head(const Page& page, const std::string& path, const std::string& extra) {
  int fd = connect_to(page.port);
  std::string req = "GET " + path + " HTTP/1.1\r\n" + page_headers(page) + extra + "\r\n";
  send_all(fd, req.data(), req.size());
  std::string head;
  read_reply(fd, &head);
  ::close(fd);
  return head;
}

std::string etag_of(const std::string& head) {
  size_t at = head.find("ETag: ");
  return at == std::string::npos ? "" : head.substr(at + 6, head.find("\r\n", at) - at - 6);
}

// Sends a body of `size` bytes made on the fly; returns the reply's body.
std::string upload(int port, const std::string& query, size_t size) {
  int fd = connect_to(port);
  std::string head = "POST /api/upload-recording" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  send_all(fd, head.data(), head.size());
  std::vector<char> chunk(1 << 20, 'p');
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, chunk.size());
    send_all(fd, chunk.data(), n);
    left -= n;
  }
  std::string body = read_reply(fd);
  ::close(fd);
  return body;
}

// What requests cost the whole process (server and client): wall time,
// minor page faults and CPU time; medians of `runs`.
struct Cost {
  double ms = 0, faults = 0, cpu_ms = 0;
};

template <class F>
Cost measure(int runs, F&& f) {
  std::vector<double> ms, faults, cpu;
  auto cpu_now = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  for (int i = 0; i < runs; ++i) {
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    getrusage(RUSAGE_SELF, &u1);
    faults.push_back(static_cast<double>(u1.ru_minflt - u0.ru_minflt));
    cpu.push_back(cpu_now(u1) - cpu_now(u0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(ms), median(faults), median(cpu)};
}

template <class F>
double median_ms(int runs, F&& f) {
  return measure(runs, f).ms;
}

// The mean CPU time of the whole process (server and client) over `runs`
// calls: finer than a median of single calls for costs well under a millisecond.
template <class F>
double mean_cpu_ms(int runs, F&& f) {
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  for (int i = 0; i < runs; ++i) f();
  getrusage(RUSAGE_SELF, &u1);
  auto ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  return (ms(u1) - ms(u0)) / runs;
}

void print_cost(const char* what, const Cost& c) {
  std::printf("%s: median %.1f ms, %.0f page faults, %.1f ms CPU\n", what, c.ms, c.faults, c.cpu_ms);
}

}  // namespace

int main() {
  velatone::app::keep_freed_memory();  // as the backend's main does
  char tmpl[] = "/tmp/velatone-bench-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  setenv("TALLOWMERE_DATA", data.c_str(), 1);
  engine::setup();
  velatone::diagnostics::setup();
  engine::set_process_job([](const std::string&, const Json&) {});
  velatone::app::Service service(velatone::app::addresses_for(0), velatone::app::route_table());
  if (!service.bind()) return 1;
  std::thread server([&] { service.listen(); });
  const int port = service.addresses().port;
  const Page page{port, service.page_token()};

  // The three-hour session, read first on the fresh service, then again.
  const std::string big = velatone::bench::THREE_HOURS_ID;
  fs::create_directories(data / big);
  velatone::replace_file(data / big / "session.json",
                         velatone::json_file_text(velatone::bench::three_hour_record()));
  std::printf("three-hour record: %.0f kB; RSS at start %.1f MB\n", fs::file_size(data / big / "session.json") / 1000.0,
              status_kb("VmRSS:") / 1024.0);
  print_cost("three-hour session read, first on a fresh service", measure(1, [&] { get(page, "/api/sessions/" + big); }));
  print_cost("three-hour session read, next reads", measure(15, [&] { get(page, "/api/sessions/" + big); }));

  // Uploads.
  long rss_before = status_kb("VmRSS:"), hwm_before = status_kb("VmHWM:");
  auto t0 = Clock::now();
  std::string sid = Json::parse(upload(port, "?group=bench&part=1", PART_BYTES))["id"];
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("upload of a one-hour part (115 MB): %.0f MB/s, peak memory growth %.1f MB (RSS before %.1f MB)\n",
              PART_BYTES / 1e6 / s, (status_kb("VmHWM:") - hwm_before) / 1024.0, rss_before / 1024.0);
  long long w0 = written_bytes();
  t0 = Clock::now();
  std::string dup = Json::parse(upload(port, "?group=bench&part=1", PART_BYTES))["id"];
  s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("duplicate drained: %.0f MB/s, %lld bytes written, same id: %s\n", PART_BYTES / 1e6 / s,
              written_bytes() - w0, dup == sid ? "yes" : "no");
  velatone::remove_tree(engine::session_dir(sid));  // the worker may still touch its mark

  // 500 sessions of one-hour transcripts besides the three-hour one.
  velatone::bench::write_sessions(data, 500, 1500);
  // Records written in the last two seconds are compared by content at every
  // listing; a user's list is made of records written long before.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  get(page, "/api/sessions");  // warm
  double list_ms = median_ms(15, [&] { get(page, "/api/sessions"); });
  std::printf("session list of 501 sessions, warm: median %.1f ms\n", list_ms);

  // What the page's follow costs while nothing changes: each answer names
  // the revision the page has.
  const std::string record_tag = etag_of(get_head(page, "/api/sessions/" + big, ""));
  const std::string list_tag = etag_of(get_head(page, "/api/sessions", ""));
  const std::string unchanged_record = "If-None-Match: " + record_tag + "\r\n";
  const std::string unchanged_list = "If-None-Match: " + list_tag + "\r\n";
  if (get_head(page, "/api/sessions/" + big, unchanged_record).find(" 304 ") == std::string::npos ||
      get_head(page, "/api/sessions", unchanged_list).find(" 304 ") == std::string::npos) {
    std::fprintf(stderr, "an unchanged record or list was not answered 304\n");
    return 1;
  }
  std::printf("304 of the unchanged three-hour session: %.3f ms CPU (mean of 400, server and client)\n",
              mean_cpu_ms(400, [&] { get_head(page, "/api/sessions/" + big, unchanged_record); }));
  std::printf("304 of the unchanged list of 501 sessions: %.3f ms CPU (mean of 100, server and client)\n",
              mean_cpu_ms(100, [&] { get_head(page, "/api/sessions", unchanged_list); }));
  std::printf("200 of the three-hour session for comparison: %.3f ms CPU (mean of 20)\n",
              mean_cpu_ms(20, [&] { get(page, "/api/sessions/" + big); }));

  print_cost("three-hour session read", measure(15, [&] { get(page, "/api/sessions/" + big); }));
  for (const char* fmt : {"txt", "docx", "pdf", "professional"})
    print_cost((std::string("export ") + fmt + " of a three-hour session").c_str(),
               measure(7, [&] { get(page, "/api/sessions/" + big + "/export/" + fmt); }));
  print_cost("three-hour session read after the exports", measure(15, [&] { get(page, "/api/sessions/" + big); }));
  std::printf("RSS at the end %.1f MB, peak %.1f MB\n", status_kb("VmRSS:") / 1024.0, status_kb("VmHWM:") / 1024.0);

  service.stop();
  server.join();
  velatone::diagnostics::reset();
  engine::shutdown();
  fs::remove_all(data);
}
