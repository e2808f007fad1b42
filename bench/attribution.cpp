// Speaker attribution of a one-hour recording with an extractor that costs
// almost nothing: 7,200 voice-map windows against four voices, then 10,000
// words each given the turn at its middle, checked against the map, and
// snapped to sentences. The samples are never copied or read.
// Target: the whole under 100 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/speakers/speaker_models.h"
#include "engine/speakers/voice_map.h"
#include "engine/speakers/word_check.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"

namespace {

namespace fs = std::filesystem;
using velatone::Json;
namespace engine = velatone::engine;

constexpr double SECONDS = 3601;  // one region of 3601 s holds 7,200 window starts
constexpr int WORDS = 10000;
constexpr int LABELS = 4;
constexpr size_t DIMENSIONS = 192;

// Hands out one of a few fixed embeddings in turn, without looking at the
// chunk.
class CheapExtractor : public engine::VoiceExtractor {
 public:
  std::vector<float> compute(std::span<const float>) override { return voices_[calls_++ % voices_.size()]; }

 private:
  std::vector<std::vector<float>> voices_ = [] {
    std::vector<std::vector<float>> out(LABELS + 1, std::vector<float>(DIMENSIONS, 0.1f));
    for (size_t k = 0; k < out.size(); ++k) out[k][k] = 1.0f;
    return out;
  }();
  size_t calls_ = 0;
};

class CheapModels : public engine::SpeakerModels {
 public:
  engine::Turns diarize(const engine::DiarizerConfig&, std::span<const float>, const engine::ChunkProgress&) override {
    return {};
  }
  std::unique_ptr<engine::VoiceExtractor> extractor(const engine::ExtractorConfig&) override {
    return std::make_unique<CheapExtractor>();
  }
};

// Everything one run needs, made once.
struct Recording {
  Recording() {
    char tmpl[] = "/tmp/velatone-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("TALLOWMERE_DATA", root.c_str(), 1);
    engine::setup();
    engine::set_speaker_models(&models);

    // Never written: the pages stay unmapped, as no step reads them.
    n_samples = static_cast<size_t>(SECONDS * engine::SR);
    storage = std::make_unique_for_overwrite<float[]>(n_samples);

    for (double t = 0; t < SECONDS; t += 10)
      turns.push_back({t, std::min(t + 10, SECONDS), static_cast<int>(t / 10) % LABELS});
    words = Json::array();
    for (int i = 0; i < WORDS; ++i) {
      const double start = i * (SECONDS - 1) / WORDS;
      words.push_back({{"word", i % 12 == 11 ? " done." : " word"}, {"start", start}, {"end", start + 0.25}});
    }
  }
  ~Recording() {
    engine::set_speaker_models(nullptr);
    engine::shutdown();
    fs::remove_all(root);
  }
  std::span<const float> samples() const { return {storage.get(), n_samples}; }

  fs::path root;
  CheapModels models;
  size_t n_samples = 0;
  std::unique_ptr<float[]> storage;
  engine::Turns turns;
  Json words;
};

// The process's peak resident memory in kB; a copy of the samples would add
// about 230 MB.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

Recording& recording() {
  static Recording r;
  return r;
}

std::vector<int> word_labels(const Recording& r, const std::optional<engine::VoiceMap>& map) {
  std::vector<int> labels;
  labels.reserve(r.words.size());
  for (const Json& w : r.words) {
    const double t = (w["start"].get<double>() + w["end"].get<double>()) / 2;
    labels.push_back(engine::detail::refine(t, engine::detail::speaker_at(t, r.turns), map));
  }
  return engine::detail::snap_to_sentences(r.words, labels);
}

void BM_VoiceMap(benchmark::State& state) {
  Recording& r = recording();
  const engine::Centroids cent = engine::detail::centroids(r.samples(), r.turns);
  size_t windows = 0;
  for (auto _ : state) {
    std::optional<engine::VoiceMap> map = engine::detail::voice_map(r.samples(), r.turns, cent, [](int, int) {});
    windows = map->windows();
    benchmark::DoNotOptimize(map);
  }
  state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_VoiceMap)->Unit(benchmark::kMillisecond);

void BM_WordSpeakers(benchmark::State& state) {
  Recording& r = recording();
  const std::optional<engine::VoiceMap> map =
      engine::detail::voice_map(r.samples(), r.turns, engine::detail::centroids(r.samples(), r.turns));
  for (auto _ : state) benchmark::DoNotOptimize(word_labels(r, map));
  state.counters["words"] = WORDS;
}
BENCHMARK(BM_WordSpeakers)->Unit(benchmark::kMillisecond);

// Centroids, voice map, every word's speaker and the snapping: the target.
void BM_Attribution(benchmark::State& state) {
  Recording& r = recording();
  const long before = peak_kb();
  for (auto _ : state) {
    const engine::Centroids cent = engine::detail::centroids(r.samples(), r.turns);
    const std::optional<engine::VoiceMap> map = engine::detail::voice_map(r.samples(), r.turns, cent);
    benchmark::DoNotOptimize(word_labels(r, map));
  }
  state.counters["peak_growth_MB"] = (peak_kb() - before) / 1024.0;
}
BENCHMARK(BM_Attribution)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
