// Storing a one-hour recording part (115 MB) through import_recording: the
// copy speed and how much the process's peak memory grows meanwhile.
// Targets: at least 300 MB/s, under 16 MB of growth.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "engine/store/engine.h"
#include "engine/store/intake.h"
#include "engine/store/jobs.h"
#include "engine/store/sessions.h"
#include "peak_memory.h"

namespace {

namespace fs = std::filesystem;
namespace engine = velatone::engine;

constexpr size_t PART_BYTES = 115'000'000;

// A body of `size` bytes made on the fly, as a request body arrives.
class GeneratedBody : public engine::ByteStream {
 public:
  explicit GeneratedBody(size_t size) : left_(size) {}
  size_t read(char* buffer, size_t max) override {
    size_t n = std::min(max, left_);
    std::memset(buffer, static_cast<int>(left_ & 0xff), n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

void BM_StoreOneHourPart(benchmark::State& state) {
  char tmpl[] = "/tmp/velatone-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  setenv("TALLOWMERE_DATA", root.c_str(), 1);
  engine::setup();
  engine::set_process_job([](const std::string&, const velatone::Json&) {});
  const long before = velatone::bench::peak_kb();
  for (auto _ : state) {
    GeneratedBody body(PART_BYTES);
    std::string sid = engine::import_recording(body, {});
    state.PauseTiming();
    velatone::remove_tree(engine::session_dir(sid));  // the worker may still touch its mark
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PART_BYTES));
  state.counters["peak_growth_MB"] = (velatone::bench::peak_kb() - before) / 1024.0;
  engine::shutdown();
  fs::remove_all(root);
}
BENCHMARK(BM_StoreOneHourPart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
