// What a model's trial run costs. The speaker models' trial (a child of the
// backend program running the model once on a second of audio) is timed on
// the stand-in models, uncached, as a job meets it the first time (wall time,
// and the child's processor time as child_cpu_ms). For the
// speech model the same kind of trial is costed from its two parts, timed
// in this process on a synthetic whole model of large-v3-turbo's shape but
// fewer encoder layers (zero weights: the same work as real ones): loading
// the file (whisper.cpp's load and state set-up), and one recognition call
// on a second of audio (whisper.cpp encodes a whole 30 s window whatever the
// audio). The counters give seconds per GB loaded and per encoder layer, to
// scale to the 1.6 GB model of 32 encoder layers.
//
// Build and run (not part of CI):
//   cmake --build build --target bench_model_trial velatone-backend
//   ./build/bench/bench_model_trial
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <whisper.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/speakers/speaker_model_trial.h"
#include "engine/transcription/ggml_model.h"
#include "support/ggml_model.h"
#include "support/temp_dir.h"
#include "turbo_like.h"

#ifndef VELATONE_SHARED_DIR
#error "the build passes VELATONE_SHARED_DIR"
#endif

namespace {

namespace fs = std::filesystem;
namespace engine = velatone::engine;

const fs::path STANDIN = fs::path(VELATONE_SHARED_DIR) / "models" / "standin";

void speaker_trial(benchmark::State& state, const char* file, engine::SpeakerModelKind kind) {
  setenv(engine::CHECK_PROGRAM_VARIABLE, VELATONE_BACKEND_PROGRAM, 1);
  const fs::path model = STANDIN / file;
  if (!fs::exists(model)) {
    state.SkipWithError("the shared stand-in models are absent");
    return;
  }
  auto child_cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double before = child_cpu();
  for (auto _ : state) {
    engine::detail::forget_trial_verdicts();
    engine::require_trial_run(model, kind);
  }
  // The child's own processor time, which a busy machine does not stretch.
  state.counters["child_cpu_ms"] = (child_cpu() - before) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(speaker_trial, embedding, "embedding.onnx", engine::SpeakerModelKind::embedding)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_CAPTURE(speaker_trial, segmentation, "segmentation-two-voices.onnx", engine::SpeakerModelKind::segmentation)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void speech_trial(benchmark::State& state) {
  static velatone::testing::TempDir dir;
  const int32_t layers = static_cast<int32_t>(state.range(0));
  const fs::path model = velatone::bench::turbo_like(dir.path(), layers);
  if (!engine::speech_model_problem(model).empty()) {
    state.SkipWithError(engine::speech_model_problem(model).c_str());
    return;
  }
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  std::vector<float> second(16000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = 0.3f * std::sin(0.0864f * static_cast<float>(i));
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  double load = 0, run = 0, load_cpu = 0, run_cpu = 0;
  for (auto _ : state) {
    const double c0 = cpu();
    auto t0 = std::chrono::steady_clock::now();
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 4;
    p.print_progress = false;
    p.max_len = 1;
    p.single_segment = true;
    p.no_context = true;
    whisper_full(ctx, p, second.data(), static_cast<int>(second.size()));
    auto t2 = std::chrono::steady_clock::now();
    run_cpu += cpu() - c1;
    load_cpu += c1 - c0;
    whisper_free(ctx);
    load += std::chrono::duration<double>(t1 - t0).count();
    run += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double gb = static_cast<double>(fs::file_size(model)) / 1e9;
  state.counters["file_gb"] = gb;
  state.counters["load_s"] = load / n;
  state.counters["load_s_per_gb"] = load / n / gb;
  state.counters["load_cpu_s"] = load_cpu / n;
  state.counters["run_s"] = run / n;
  // Processor time of the recognition call, all threads together.
  state.counters["run_cpu_s"] = run_cpu / n;
}
BENCHMARK(speech_trial)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
