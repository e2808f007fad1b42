// The recogniser against whisper.cpp's own command-line program, on the same
// work, and the passes of models that crawl against a sound model's.
//
// Same work. Both sides run the pinned whisper.cpp source with the same
// optimisation and CPU flags on the same 70 s of audio (the shared speech
// fixture repeated) with the shared script model (it decodes the same script
// in every window) and the same decoding settings: greedy, five candidates
// at each retry, retries at higher temperatures on (whisper.cpp's
// defaults), word timestamps, flash attention (the model has no
// alignment-heads preset), and no text of the window before as the next
// window's prompt (the recogniser decodes each window on its own; the
// program is given -mc 0). Both load the model in every timed run. Before
// each run the thread rule is read once and that count is what the program
// is given; the recogniser applies the same rule at each window (the
// counters threads_min and threads_max give the counts each side used).
// Each side's passes (encoder runs), decoding attempts (passes plus
// retries) and segments are recorded; after the runs the two are compared
// and the time ratio is printed only when they did the same passes and
// attempts and made the same segments; otherwise what differs is printed.
// Target: the recogniser's wall time at most 1.05 times the program's.
//
// Passes. BM_PassesOfAModel runs the recogniser over 600 s of the same
// audio with the script model (a sound model: it closes its last segment
// and ends, so each pass takes its window whole) and with test models made
// here that move on by 4 s, 0.62 s and 20 ms a pass; BM_PassesOfAPattern
// runs the window loop alone with passes that move on as the counters'
// names say. Counters: passes, and x_sound, the passes over a sound
// model's on the same audio.
//
// Build and run (neither is part of the default build or of CI):
//   cmake --build build --target bench_recogniser whisper_cli
//   VELATONE_SHARED_DIR=/path/to/shared ./build/bench/bench_recogniser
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
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "engine/transcription/whisper_recogniser.h"
#include "support/ggml_model.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace engine = velatone::engine;
using velatone::Json;

fs::path model() { return velatone::testing::stand_in_model("script-whisper.bin"); }
fs::path speech() {
  const fs::path shared = velatone::testing::shared_dir();
  return shared.empty() ? fs::path() : shared / "fixtures" / "jfk.wav";
}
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

// The fixture repeated to `seconds`.
std::vector<int16_t> repeated(size_t seconds) {
  std::vector<int16_t> one = wav_samples(speech()), out;
  while (!one.empty() && out.size() < seconds * engine::SR) out.insert(out.end(), one.begin(), one.end());
  out.resize(seconds * engine::SR);
  return out;
}

std::vector<float> as_float(const std::vector<int16_t>& pcm) {
  std::vector<float> audio(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) audio[i] = static_cast<float>(pcm[i]) / 32768.0f;
  return audio;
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
  if (!model().empty() && !speech().empty() && fs::exists(speech())) return true;
  state.SkipWithError("the shared script model or speech fixture is absent (set VELATONE_SHARED_DIR)");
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

// What one side did in its last run, and how long each run took.
struct Segment {
  long from_ms;
  std::string text;
};
struct Work {
  bool ran = false;
  std::vector<double> seconds;
  size_t passes = 0;
  size_t attempts = 0;
  std::vector<Segment> segments;
};
Work recogniser_work, program_work;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Recogniser(benchmark::State& state) {
  if (!inputs_present(state)) return;
  const std::vector<float> audio = as_float(repeated(SECONDS));
  ThreadCounts used;
  Work& w = recogniser_work;
  for (auto _ : state) {
    used.add(threads());
    const auto t0 = std::chrono::steady_clock::now();
    {
      engine::WhisperRecogniser rec;  // the model loads inside the timed run, as the program's does
      const Json res = rec.transcribe(audio, {model().string(), "en", std::nullopt});
      w.passes = rec.last_work().passes;
      w.attempts = rec.last_work().attempts;
      w.segments.clear();
      for (const Json& s : res["segments"])
        w.segments.push_back({std::lround(s["start"].get<double>() * 1000), s["text"].get<std::string>()});
    }
    w.seconds.push_back(since(t0));
    w.ran = true;
  }
  used.report(state);
  state.counters["passes"] = static_cast<double>(w.passes);
  state.counters["attempts"] = static_cast<double>(w.attempts);
  state.counters["peak_mb"] = peak_mb();
}

// The number after `key` in whisper.cpp's timings on stderr, or -1.
long after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

void BM_WhisperCli(benchmark::State& state) {
  if (!inputs_present(state)) return;
  const char* given = std::getenv("WHISPER_CLI");
  const fs::path cli = given && *given ? fs::path(given) : fs::path(VELATONE_WHISPER_CLI);
  if (!fs::exists(cli)) {
    state.SkipWithError("no whisper.cpp command-line program: build the target whisper_cli");
    return;
  }
  velatone::testing::TempDir dir;
  write_wav(dir.path() / "speech.wav", repeated(SECONDS));
  ThreadCounts used;
  std::string shown;
  Work& w = program_work;
  for (auto _ : state) {
    const int n = threads();
    used.add(n);
    const std::vector<std::string> argv = {cli.string(), "-m", model().string(), "-f", (dir.path() / "speech.wav").string(),
                                           "-l", "en", "-t", std::to_string(n), "-bs", "1", "-mc", "0", "-ojf", "-of",
                                           (dir.path() / "out").string()};
    shown.clear();
    for (const std::string& a : argv) shown += (shown.empty() ? "" : " ") + a;
    const auto t0 = std::chrono::steady_clock::now();
    velatone::ProcessResult r = velatone::run_process(argv);
    w.seconds.push_back(since(t0));
    if (r.status != 0) {
      state.SkipWithError(("the program failed: " + r.err.substr(0, 300)).c_str());
      return;
    }
    // "encode time = X ms / N runs" and "fallbacks = P p / H h".
    const std::string encode = r.err.substr(std::min(r.err.size(), r.err.find("encode time")));
    const long runs = after(encode, "/"), retries = after(r.err, "fallbacks =");
    if (runs < 0 || retries < 0) {
      state.SkipWithError("the program's timings are missing from its output");
      return;
    }
    w.passes = static_cast<size_t>(runs);
    w.attempts = static_cast<size_t>(runs + retries);
    w.segments.clear();
    std::ifstream in(dir.path() / "out.json");
    const Json out = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}), nullptr, false);
    if (!out.is_object() || !out.contains("transcription")) {
      state.SkipWithError("the program's JSON output cannot be read");
      return;
    }
    for (const Json& s : out["transcription"])
      w.segments.push_back({s["offsets"]["from"].get<long>(), s["text"].get<std::string>()});
    w.ran = true;
  }
  state.SetLabel(shown);
  used.report(state);
  state.counters["passes"] = static_cast<double>(w.passes);
  state.counters["attempts"] = static_cast<double>(w.attempts);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints the time ratio when both sides did the same work, else what
// differs.
void compare() {
  const Work &a = recogniser_work, &b = program_work;
  if (!a.ran && !b.ran) return;
  if (!a.ran || !b.ran) {
    std::printf("\nNot compared: %s did not run.\n", a.ran ? "the program" : "the recogniser");
    return;
  }
  std::vector<std::string> differ;
  auto count = [&](const char* what, size_t x, size_t y) {
    if (x != y) differ.push_back(std::string(what) + ": " + std::to_string(x) + " against " + std::to_string(y));
  };
  count("passes", a.passes, b.passes);
  count("decoding attempts", a.attempts, b.attempts);
  count("segments", a.segments.size(), b.segments.size());
  for (size_t i = 0; i < std::min(a.segments.size(), b.segments.size()); ++i) {
    const Segment &x = a.segments[i], &y = b.segments[i];
    if (std::labs(x.from_ms - y.from_ms) > 10 || x.text != y.text) {
      differ.push_back("segment " + std::to_string(i + 1) + ": at " + std::to_string(x.from_ms) + " ms \"" + x.text +
                       "\" against at " + std::to_string(y.from_ms) + " ms \"" + y.text + "\"");
      break;
    }
  }
  if (!differ.empty()) {
    std::printf("\nThe recogniser and the program did different work, so their times are not compared:\n");
    for (const std::string& d : differ) std::printf("  %s (the recogniser's against the program's)\n", d.c_str());
    return;
  }
  const double ours = median(a.seconds), theirs = median(b.seconds);
  std::printf("\nSame work on both sides: %zu passes, %zu decoding attempts, %zu segments alike.\n", a.passes,
              a.attempts, a.segments.size());
  std::printf("Median wall time: the recogniser %.3f s, the program %.3f s: %.2f times the program's.\n", ours, theirs,
              ours / theirs);
}

// Passes of the recogniser over the same audio with a sound model and with
// models that move on by little in every pass.
constexpr size_t PASS_SECONDS = 600;

struct PassModel {
  const char* name;
  fs::path (*file)();
};
const PassModel PASS_MODELS[] = {
    {"sound: the script model", model},
    {"a segment left open at 4 s", velatone::testing::open_segment_model},
    {"0.62 s a pass", velatone::testing::early_close_model},
    {"20 ms a pass", velatone::testing::step_model},
};

size_t passes_with(const fs::path& file, const std::vector<float>& audio) {
  engine::WhisperRecogniser rec;
  rec.transcribe(audio, {file.string(), "en", std::nullopt});
  return rec.last_work().passes;
}

// The sound model's passes over the audio, measured once.
size_t sound_passes(const std::vector<float>& audio) {
  static size_t passes = passes_with(model(), audio);
  return passes;
}

void BM_PassesOfAModel(benchmark::State& state) {
  if (!inputs_present(state)) return;
  const PassModel& m = PASS_MODELS[state.range(0)];
  const fs::path file = m.file();
  if (file.empty()) {
    state.SkipWithError("the test model cannot be made without the shared folder");
    return;
  }
  state.SetLabel(m.name);
  const std::vector<float> audio = as_float(repeated(PASS_SECONDS));
  size_t passes = 0;
  for (auto _ : state) passes = passes_with(file, audio);
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["x_sound"] = static_cast<double>(passes) / static_cast<double>(sound_passes(audio));
}

// The window loop alone over PASS_SECONDS, each pass moving on by what
// `moved` gives (seconds; 0 for the whole window).
size_t loop_passes(const std::function<double(size_t pass, double at)>& moved) {
  engine::RecogniserModule module(engine::detail::whisper_decoding_options);
  size_t passes = 0;
  engine::detail::decode_windows(module, PASS_SECONDS * engine::SR, Json::array(), "en",
                                 [&](size_t offset, size_t, const Json&) {
                                   engine::detail::DecodedWindow w;
                                   const double at = static_cast<double>(offset) / engine::SR;
                                   w.advance = static_cast<size_t>(std::lround(moved(passes++, at) * engine::SR));
                                   return w;
                                 });
  return passes;
}

struct Pattern {
  const char* name;
  std::function<double(size_t, double)> moved;
};
const Pattern PATTERNS[] = {
    {"sound: whole windows", [](size_t, double) { return 0.0; }},
    {"1.1 s a pass", [](size_t, double) { return 1.1; }},
    {"0.5 and 1.5 s in turn", [](size_t k, double) { return k % 2 ? 1.5 : 0.5; }},
    {"quiet: 0.62 s a pass for three windows, then whole ones",
     [](size_t, double at) { return at < 90 ? 0.62 : 0.0; }},
    {"a segment left open at 10 s", [](size_t, double) { return 10.0; }},
};

void BM_PassesOfAPattern(benchmark::State& state) {
  const Pattern& p = PATTERNS[state.range(0)];
  state.SetLabel(p.name);
  size_t passes = 0;
  for (auto _ : state) passes = loop_passes(p.moved);
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["x_sound"] = static_cast<double>(passes) / static_cast<double>(loop_passes(PATTERNS[0].moved));
}

}  // namespace

BENCHMARK(BM_Recogniser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PassesOfAModel)->DenseRange(0, std::size(PASS_MODELS) - 1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PassesOfAPattern)->DenseRange(0, std::size(PATTERNS) - 1)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  compare();
  benchmark::Shutdown();
  return 0;
}
