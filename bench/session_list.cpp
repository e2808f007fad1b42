// The session list with 500 sessions of one-hour transcripts (1,500 lines
// each, about 250 kB a record): a listing after the records have been read
// once, a listing by a freshly set-up engine, and the save of a three-hour
// record (4,500 lines), and the figures that answer an unchanged list.
// Targets: under 100 ms a listing once read, under 1 s fresh, under 30 ms a save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/files.h"
#include "engine/store/engine.h"
#include "engine/store/sessions.h"
#include "records.h"

namespace {

using velatone::bench::transcript_record;

namespace fs = std::filesystem;
using velatone::Json;
namespace engine = velatone::engine;

constexpr int SESSIONS = 500;

// A data folder with SESSIONS records, made once for the whole run.
class Store {
 public:
  Store() {
    char tmpl[] = "/tmp/velatone-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("TALLOWMERE_DATA", root_.c_str(), 1);
    engine::setup();
    bytes_ = velatone::bench::write_sessions(root_, SESSIONS, 1500);
    // Records that were written a while ago, as most are.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  // Gives every record a fresh time stamp, as if it had just been written.
  void touch_all() {
    for (auto& entry : fs::directory_iterator(root_))
      utimensat(AT_FDCWD, (entry.path() / "session.json").c_str(), nullptr, 0);
  }
  ~Store() {
    engine::shutdown();
    fs::remove_all(root_);
  }
  size_t record_bytes() const { return bytes_; }

 private:
  fs::path root_;
  size_t bytes_ = 0;
};

Store& store() {
  static Store s;
  return s;
}

void BM_ListRead(benchmark::State& state) {
  store();
  engine::list_sessions();
  for (auto _ : state) benchmark::DoNotOptimize(engine::list_sessions());
  state.counters["sessions"] = SESSIONS;
}
BENCHMARK(BM_ListRead)->Unit(benchmark::kMillisecond);

// What a 304 of the list costs the engine: the figures that tell whether the
// list changed, without making it.
void BM_ListFigures(benchmark::State& state) {
  store();
  engine::list_sessions();
  for (auto _ : state) benchmark::DoNotOptimize(engine::list_figures());
  state.counters["sessions"] = SESSIONS;
}
BENCHMARK(BM_ListFigures)->Unit(benchmark::kMillisecond);

// Records written in the last two seconds are compared by content.
void BM_ListReadJustWritten(benchmark::State& state) {
  store();
  engine::list_sessions();
  for (auto _ : state) {
    state.PauseTiming();
    store().touch_all();
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine::list_sessions());
  }
}
BENCHMARK(BM_ListReadJustWritten)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ListFreshEngine(benchmark::State& state) {
  store();
  for (auto _ : state) {
    state.PauseTiming();
    engine::shutdown();
    engine::setup();
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine::list_sessions());
  }
  state.counters["MB"] = SESSIONS * store().record_bytes() / 1e6;
}
BENCHMARK(BM_ListFreshEngine)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaveThreeHours(benchmark::State& state) {
  store();
  Json s = engine::new_session("three hours");
  std::string sid = s["id"];
  Json big = transcript_record(sid, s["created"], 4500);
  for (auto _ : state) engine::save(sid, big);
  state.counters["kB"] = velatone::json_file_text(big).size() / 1e3;
  velatone::remove_tree(engine::session_dir(sid));  // the worker may still touch its mark
}
BENCHMARK(BM_SaveThreeHours)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
