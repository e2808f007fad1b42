// The native recorder: how much of one core capturing the microphone and
// the computer's sound takes (a private PulseAudio server with null
// devices), how long one flush of a second of both sources takes, and
// whether memory stays flat over three hours of samples fed at full speed
// with 0.1 % drift between the sources and a microphone lost half-way.
// Targets: capture under 2 % of one core; memory flat.
// Usage: bench_recorder [capture seconds, default 20]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/recording/linux/pulse_server.h"
#include "recording/fake/fake_source.h"
#include "recording/linux/pulse_source.h"
#include "recording/recorder.h"
#include "support/temp_dir.h"

namespace {

using namespace velatone::host;
using Clock = std::chrono::steady_clock;

// Sums user and system time over all threads of this process, leaving out child processes. The
// figure counts from process start, so callers subtract an earlier reading.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The second number in statm is the resident size in pages. If the file can't be opened or parsed
// the result is 0, not an error.
long rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // The page size is brought to kB first: with 4096-byte pages the factor is 4, so 2,500 pages
  // give 10,000 kB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void capture_share(int seconds) {
  // Declared first so that it is destroyed last, after the recorder and the source that use its
  // devices.
  testing::PulseServer server({"module-null-sink sink_name=speakers", "module-null-sink sink_name=room",
                               "module-remap-source source_name=mic master=room.monitor"});
  // PulseSource is given no device names below, so both defaults have to be in place before the
  // recorder starts.
  server.pactl({"set-default-sink", "speakers"});
  server.pactl({"set-default-source", "mic"});
  velatone::testing::TempDir dir;
  PulseSource source;
  NativeRecorder recorder(source, RecorderOptions{dir.path()});
  // Each part is deleted as soon as it is reported, so finished audio does not pile up on disk.
  recorder.on_part = [](const Part& p) { std::filesystem::remove(p.url); };
  if (recorder.start(true, 3600, 0, 0)) std::printf("computer sound did not start\n");
  // Both readings lie between start() and stop(), which keeps the cost of opening and closing the
  // streams out of the share. 0.3 CPU seconds over 20 s of wall time prints as 1.50 %.
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpu_seconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  recorder.stop();
  std::printf("capture, two streams, %d s: %.2f %% of one core (target under 2 %%)\n", seconds, 100 * cpu / wall);
}

void flush_times() {
  velatone::testing::TempDir dir;
  FakeSource source;
  NativeRecorder recorder(source, RecorderOptions{dir.path(), std::chrono::seconds(0)});
  recorder.on_part = [](const Part& p) { std::filesystem::remove(p.url); };
  recorder.start(true, 3600, 0, 0);
  std::vector<float> second(16000);
  // Repeatable samples from 0 to just under 0.1. As 7919 shares no factor with 200, every 200
  // samples run through all 200 levels; sample 1 is 0.1 * 119 / 200 = 0.0595.
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.1f * static_cast<float>((i * 7919) % 200) / 200;
  std::vector<double> micros;
  for (int i = 0; i < 3600; ++i) {
    source.push_mic(second);
    source.push_sys(second);
    // The clock starts after both pushes, so only the flush itself is timed.
    auto t0 = Clock::now();
    recorder.flush_now();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  recorder.stop();
  std::sort(micros.begin(), micros.end());
  // Needs the sorted list and rounds the position down: of 3600 times, p50 is index 1799 and p99
  // index 3563.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("flush of one second, both sources (3600 flushes): p50 %.0f us, p99 %.0f us, max %.0f us\n", at(0.5),
              at(0.99), micros.back());
}

void three_hours() {
  velatone::testing::TempDir dir;
  FakeSource source;
  NativeRecorder recorder(source, RecorderOptions{dir.path(), std::chrono::seconds(0)});
  recorder.on_part = [](const Part& p) { std::filesystem::remove(p.url); };
  recorder.start(true, 3600, 0, 0);
  // The microphone gets 16 samples more than the computer's sound per step. Over the 5,400 steps
  // before it is lost that adds up to 86,400 samples, or 5.4 s at 16,000 a second.
  std::vector<float> mic(16016, 0.05f), sys(16000, 0.05f);
  long first = 0, peak = 0;
  auto t0 = Clock::now();
  for (int s = 0; s < 3 * 3600; ++s) {
    if (s == 3 * 1800) source.lose_mic();
    source.push_mic(mic);  // 0.1 % fast; nothing once lost
    source.push_sys(sys);
    recorder.flush_now();
    // The baseline waits for 601 fed seconds so that start-up allocations don't count as growth.
    // The peak covers later steps only, so growth can come out negative if memory shrinks.
    if (s == 600) first = rss_kb();
    if (s > 600) peak = std::max(peak, rss_kb());
  }
  recorder.stop();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("three hours fed in %.1f s, 0.1 %% drift, microphone lost after 1.5 h: resident %ld kB after 10 min, "
              "peak %ld kB after (growth %ld kB)\n",
              wall, first, peak, peak - first);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  flush_times();
  three_hours();
  // The two runs on fake sources need no sound server and come first; without PulseAudio only this
  // one is skipped, and the exit code stays 0.
  if (testing::pulseaudio_available()) capture_share(seconds);
  else std::printf("capture: pulseaudio is not installed\n");
  return 0;
}
