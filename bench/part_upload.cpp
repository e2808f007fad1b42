// Part uploads: the peak memory of the host process while it re-sends
// thirty one-hour parts (115 MB each) left on disk, all at once, and the
// time from stopping a one-hour recording to the page's "saved". The
// backend here is a loopback stand-in that copies each body to a file, as
// the backend's upload route does.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "recording/fake/fake_source.h"
#include "recording/part_upload.h"
#include "recording/recorder.h"
#include "support/temp_dir.h"

namespace {

using namespace velatone::host;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kHourFrames = 3600 * 16000;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// Forgets the peak so far (Linux: writing 5 to clear_refs resets VmHWM).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct StandIn {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> stored{0};
  velatone::testing::TempDir store;

  StandIn() {
    server.Post("/api/upload-recording",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  auto path = store.path() / ("p" + std::to_string(stored.fetch_add(1)) + ".wav");
                  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  reader([&](const char* data, size_t n) { return ::write(fd, data, n) == static_cast<ssize_t>(n); });
                  ::close(fd);
                  std::filesystem::remove(path);
                  res.set_content(R"({"id": "0123456789"})", "application/json");
                });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() does nothing before the server runs: wait for it.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

void recover_thirty_parts() {
  velatone::testing::TempDir dir;
  auto header = wav_header(static_cast<std::uint32_t>(kHourFrames * 2));
  for (int i = 1; i <= 30; ++i) {
    auto path = dir.path() / part_file_name("1700000000-abc", i, (i - 1) * kHourFrames);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), 44);
    std::filesystem::resize_file(path, 44 + kHourFrames * 2);  // sparse: reads as silence
  }
  StandIn backend;
  std::atomic<int> saved{0};
  UploaderHooks hooks;
  hooks.send_to_page = [&](const velatone::Json&) { ++saved; };
  PartUploader uploader(backend.base(), dir.path(), hooks);
  reset_peak();
  long before = status_kb("VmRSS:");
  auto t0 = Clock::now();
  uploader.retry_stored();
  uploader.wait_idle();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("recovery of 30 one-hour parts (3.46 GB): %d stored in %.1f s; resident before %ld kB, peak during "
              "%ld kB (growth %ld kB)\n",
              saved.load(), secs, before, status_kb("VmHWM:"), status_kb("VmHWM:") - before);
}

void stop_to_saved() {
  velatone::testing::TempDir dir;
  StandIn backend;
  std::atomic<bool> saved{false};
  Clock::time_point saved_at;
  UploaderHooks hooks;
  hooks.send_to_page = [&](const velatone::Json& e) {
    if (e.at("event") == "saved") {
      saved_at = Clock::now();
      saved = true;
    }
  };
  PartUploader uploader(backend.base(), dir.path(), hooks);
  FakeSource source;
  NativeRecorder recorder(source, RecorderOptions{dir.path(), std::chrono::seconds(0)});
  recorder.on_part = [&](const Part& p) { uploader.upload(p, false); };
  recorder.start(false, 3600, 0, 0);
  std::vector<float> second(16000, 0.05f);
  for (int s = 0; s < 3600; ++s) {
    source.push_mic(second);
    recorder.flush_now();
  }
  auto t0 = Clock::now();
  recorder.stop();
  while (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("one-hour part, stop to \"saved\": %.0f ms\n",
              std::chrono::duration<double, std::milli>(saved_at - t0).count());
}

}  // namespace

int main() {
  stop_to_saved();
  recover_thirty_parts();
  return 0;
}
