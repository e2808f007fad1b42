// The support archive of a well-used installation: 500 sessions of one-hour
// transcripts (1,500 lines each) and full logs (engine.log and four backups
// of 2 MB, native.log and its backup of 2 MB, a 3 MB engine-stderr.log).
// Reports the time of one archive and how much the process's peak memory
// grows while it is built.
// Targets: under 1 s an archive, under 96 MB of peak growth.
#include "diagnostics/support_report.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/files.h"
#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"

namespace {

namespace fs = std::filesystem;
using velatone::Json;
namespace engine = velatone::engine;
namespace diagnostics = velatone::diagnostics;

constexpr int SESSIONS = 500;
constexpr int LINES = 1500;

// Only the id and creation time vary between calls, so one record can serve as the template for
// all sessions.
Json transcript_record(const std::string& id, const std::string& created) {
  static const char* const words[] = {"so",     "the", "budget", "for", "next",  "quarter",  "is",      "what",    "we",
                                      "agreed", "on",  "and",    "I",   "think", "deadline", "release", "customer"};
  // The fixed seed gives the same words on every run, which keeps record sizes comparable.
  std::mt19937 rng(7);
  Json segments = Json::array();
  for (int i = 0; i < LINES; ++i) {
    std::string text;
    for (int w = 0; w < 14; ++w) text += std::string(w ? " " : "") + words[rng() % std::size(words)];
    segments.push_back(
        {{"start", i * 2.4}, {"end", i * 2.4 + 2.31}, {"speaker", "S" + std::to_string(i % 4)}, {"text", text + "."}});
  }
  Json corrections = Json::array();
  for (int i = 0; i < 12; ++i)
    corrections.push_back({{"start", i * 30.0}, {"speaker", "S0"}, {"from", "cube"}, {"to", "Kubernetes"}});
  return {{"id", id},
          {"title", "Weekly planning " + id},
          {"created", created},
          {"duration", LINES * 2.4},
          {"status", "done"},
          {"speakers", {{"S0", "Ana"}, {"S1", "Bo"}, {"S2", "Cy"}, {"S3", "Speaker 4"}}},
          {"segments", segments},
          {"error", nullptr},
          {"glossary", {"Kubernetes"}},
          {"attendees", {"Ana", "Bo"}},
          {"group", "1767225600-abc"},
          {"part", 1},
          {"offset", 0.0},
          {"corrections", corrections}};
}

// Log text of about `bytes` bytes: activity lines with varied figures, some
// naming files under the home folder.
std::string log_text(size_t bytes, unsigned seed, const std::string& src) {
  static const char* const events[] = {"stage",           "progress", "request_failed",     "settings_changed",
                                       "recording_saved", "import",   "session_unreadable", "process_done"};
  std::mt19937 rng(seed);
  const std::string home = getenv("HOME") ? getenv("HOME") : "/root";
  std::string out;
  // The loop stops at the first line that reaches the size, so the text overshoots by less than
  // one line. The extra 512 bytes hold that line without a reallocation.
  out.reserve(bytes + 512);
  char line[512];
  while (out.size() < bytes) {
    // One draw feeds every varied field except the sid, through different shifts. r = 1000 gives
    // day 21, 16:31:00.000, event 1000 / 8 % 8 = 5 ("import") and 7.0 per cent.
    unsigned r = rng();
    int n = std::snprintf(line, sizeof line,
                          "{\"t\": \"2026-03-%02uT%02u:%02u:%02u.%03u\", \"lvl\": \"info\", \"src\": \"%s\", "
                          "\"ev\": \"%s\", \"sid\": \"%010x\", \"pct\": %u.%u, \"eta\": %u, \"path\": \"%s/Music/"
                          "part-%u.wav\"}\n",
                          1 + r % 28, r % 24, (r >> 5) % 60, (r >> 11) % 60, (r >> 17) % 1000, src.c_str(),
                          events[(r >> 3) % std::size(events)], static_cast<unsigned>(rng()), (r >> 7) % 100,
                          (r >> 13) % 10, (r >> 9) % 3600, home.c_str(), (r >> 19) % 40);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

// A data folder with the sessions and logs, made once for the whole run.
class Installation {
 public:
  // The order matters: the environment names the temporary folder before the engine is set up, and
  // the logs are complete before diagnostics starts on them.
  Installation() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/velatone-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("TALLOWMERE_DATA", root_.c_str(), 1);
    engine::setup();
    // The record is built and serialised once, then patched as text for each session. The
    // placeholders are 10 and 19 characters, exactly as long as a real id and time, so each record
    // keeps the same size.
    const std::string text = velatone::json_file_text(transcript_record("ID________", "CREATED____________"));
    for (int i = 0; i < SESSIONS; ++i) {
      char id[16], created[32];
      // Ids are distinct and always ten digits: session 1 is 0001001eef, and the largest value
      // still fits in seven hex digits before padding.
      std::snprintf(id, sizeof id, "%010x", 0x1000000 + i * 7919);
      // Days stop at 28, so the date exists in every month. Session 13 gets 2026-02-14T13:13:00.
      std::snprintf(created, sizeof created, "2026-%02d-%02dT%02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
      std::string body = text;
      // The id stands in the record twice, as "id" and inside the title. The first replacement
      // removes one placeholder, so the same search then finds the other; a search that found none
      // would make replace() throw.
      body.replace(body.find("ID________"), 10, id);
      body.replace(body.find("ID________"), 10, id);
      body.replace(body.find("CREATED____________"), 19, created);
      fs::create_directories(root_ / id);
      velatone::replace_file(root_ / id / "session.json", body);
    }
    fs::path logs = root_ / "logs";
    fs::create_directories(logs);
    const std::string engine_logs[] = {"engine.log.1", "engine.log.2", "engine.log.3", "engine.log.4"};
    // Each log takes the next seed, so no two files repeat the same lines.
    unsigned seed = 1;
    for (const std::string& name : engine_logs)
      velatone::replace_file(logs / name, log_text(2'000'000, seed++, "engine"));
    velatone::replace_file(logs / "native.log", log_text(2'000'000, seed++, "native"));
    velatone::replace_file(logs / "native.log.1", log_text(2'000'000, seed++, "native"));
    velatone::replace_file(logs / "engine-stderr.log", log_text(3'000'000, seed++, "stderr"));
    // engine.log is the live one: filled to just under its limit.
    velatone::replace_file(logs / "engine.log", log_text(1'990'000, seed++, "engine"));
    diagnostics::setup();
  }
  ~Installation() {
    // Tears down in reverse order of set-up, and deletes the folder only once diagnostics and the
    // engine have been stopped.
    diagnostics::reset();
    engine::shutdown();
    fs::remove_all(root_);
  }

 private:
  fs::path root_;
};

// Built on the first call and destroyed at normal program exit, so the folder is filled once
// however often the benchmark function is entered.
Installation& installation() {
  static Installation i;
  return i;
}

// The colon in the prefix keeps a field from matching a longer name. stol skips the padding and
// stops at the unit, so "VmHWM:   20480 kB" gives 20480; a field that isn't found gives 0.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}

// Sets the peak to the current resident size.
void reset_peak() {
  // Free heap pages go back to the kernel first, so the new peak starts from a low resident size.
  // Writing 5 to clear_refs then resets VmHWM; without it, the peak of an earlier iteration would
  // hide the current one. The temporary stream closes at the end of the statement, so the write is
  // done on return.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_SupportReport(benchmark::State& state) {
  installation();
  diagnostics::report("warm-up", nullptr);  // the session list reads every record once
  double growth_mb = 0;
  size_t archive_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    // Read after the reset, when resident size and peak are about equal, so the later difference
    // is what the report added.
    const long before = status_kb("VmRSS");
    state.ResumeTiming();
    diagnostics::SupportReport r = diagnostics::report("The recording stopped early.", Json::object({{"page", 1}}));
    state.PauseTiming();
    // Keeps the worst iteration, not the average. A peak 40,960 kB above the start counts as 40
    // MB.
    growth_mb = std::max(growth_mb, (status_kb("VmHWM") - before) / 1024.0);
    archive_bytes = r.archive.size();
    state.ResumeTiming();
  }
  state.counters["peak_growth_MB"] = growth_mb;
  state.counters["archive_MB"] = archive_bytes / 1e6;
}
// Wall time also counts waiting and work on other threads, which CPU time of the calling thread
// would miss. The count is fixed at five because each iteration has costly untimed steps.
BENCHMARK(BM_SupportReport)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
