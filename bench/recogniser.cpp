// The recogniser against whisper.cpp's own command-line program, built from
// the same pinned source with the same optimisation and CPU flags, on the
// same 70 s of audio (the shared speech fixture repeated) with the shared
// script model (a model with tensors that decodes the same script in every
// window, so neither side retries at higher temperatures) and the same
// options: greedy decoding, word timestamps, flash attention (the model has
// no alignment-heads preset). Both sides load the model in every timed run.
// Before each run the thread rule is read once and that count is what the
// program is given; the recogniser applies the same rule at each window.
// The counters threads_min and threads_max give the counts each side used.
// Target: the recogniser's wall time at most 1.05 times the program's.
//
// Build and run (neither is part of the default build or of CI):
//   cmake --build build --target bench_recogniser whisper_cli
//   ./build/bench/bench_recogniser
// For the program's own default build (native CPU flags, Release):
//   bench/build_whisper_cli_native.sh build/whisper-cli-native
//   WHISPER_CLI=build/whisper-cli-native/bin/whisper-cli ./build/bench/bench_recogniser
// The counter peak_mb is the peak resident memory of the recogniser's
// process; the program's own is best read with /usr/bin/time -v on the
// command line the benchmark prints.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "engine/transcription/whisper_recogniser.h"

#ifndef VELATONE_SHARED_DIR
#error "the build passes VELATONE_SHARED_DIR"
#endif

namespace {

namespace fs = std::filesystem;
namespace engine = velatone::engine;

const fs::path SHARED = VELATONE_SHARED_DIR;
const fs::path MODEL = SHARED / "models" / "standin" / "script-whisper.bin";
const fs::path SPEECH = SHARED / "fixtures" / "jfk.wav";
constexpr size_t SECONDS = 70;

// The 16-bit samples of a PCM WAV file.
std::vector<int16_t> wav_samples(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<int16_t> out(std::min<size_t>(size, bytes.size() - at - 8) / 2);
      std::memcpy(out.data(), bytes.data() + at + 8, out.size() * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// The fixture repeated to SECONDS.
std::vector<int16_t> seventy_seconds() {
  std::vector<int16_t> one = wav_samples(SPEECH), out;
  while (!one.empty() && out.size() < SECONDS * engine::SR) out.insert(out.end(), one.begin(), one.end());
  out.resize(SECONDS * engine::SR);
  return out;
}

void write_wav(const fs::path& file, const std::vector<int16_t>& samples) {
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1);
  u32(engine::SR), u32(engine::SR * 2), u16(2), u16(16), out.write("data", 4), u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
}

bool inputs_present(benchmark::State& state) {
  if (fs::exists(MODEL) && fs::exists(SPEECH)) return true;
  state.SkipWithError("the shared script model or speech fixture is absent");
  return false;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB
}

// The thread count the recogniser's rule gives right now.
int threads() {
  return engine::detail::decoding_threads(std::thread::hardware_concurrency(), engine::detail::busy_tasks());
}

// The fewest and most threads of the timed runs.
class ThreadCounts {
 public:
  void add(int n) {
    min_ = std::min(min_, n);
    max_ = std::max(max_, n);
  }
  void report(benchmark::State& state) const {
    state.counters["threads_min"] = min_;
    state.counters["threads_max"] = max_;
  }

 private:
  int min_ = INT_MAX, max_ = 0;
};

void BM_Recogniser(benchmark::State& state) {
  if (!inputs_present(state)) return;
  std::vector<int16_t> pcm = seventy_seconds();
  std::vector<float> audio(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) audio[i] = static_cast<float>(pcm[i]) / 32768.0f;
  ThreadCounts used;
  for (auto _ : state) {
    used.add(threads());
    engine::WhisperRecogniser rec;  // the model loads inside the timed run, as the program's does
    benchmark::DoNotOptimize(rec.transcribe(audio, {MODEL.string(), "en", std::nullopt}));
  }
  used.report(state);
  state.counters["peak_mb"] = peak_mb();
}

void BM_WhisperCli(benchmark::State& state) {
  if (!inputs_present(state)) return;
  const char* given = std::getenv("WHISPER_CLI");
  const fs::path cli = given && *given ? fs::path(given) : fs::path(VELATONE_WHISPER_CLI);
  if (!fs::exists(cli)) {
    state.SkipWithError("no whisper.cpp command-line program: build the target whisper_cli");
    return;
  }
  char tmpl[] = "/tmp/velatone-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  write_wav(dir / "speech.wav", seventy_seconds());
  ThreadCounts used;
  std::string shown;
  for (auto _ : state) {
    const int n = threads();
    used.add(n);
    const std::vector<std::string> argv = {cli.string(), "-m", MODEL.string(), "-f", (dir / "speech.wav").string(),
                                           "-l", "en", "-t", std::to_string(n), "-bs", "1", "-ojf", "-of",
                                           (dir / "out").string(), "-np"};
    shown.clear();
    for (const std::string& a : argv) shown += (shown.empty() ? "" : " ") + a;
    velatone::ProcessResult r = velatone::run_process(argv);
    if (r.status != 0) {
      state.SkipWithError(("the program failed: " + r.err.substr(0, 300)).c_str());
      break;
    }
  }
  state.SetLabel(shown);
  used.report(state);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_Recogniser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_MAIN();
