// The transcription job around its models: one hour of generated audio
// (two speakers taking turns of 20 s with 5 s pauses, so 80 % of the hour is
// speech), 10,000 recognised words, and doubles for the diarizer, the
// recogniser and a voice extractor that costs next to nothing.
// Targets: under 2 s for the job, and peak memory growth at most the float
// samples plus the compact audio plus 40 MB.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/speakers/speaker_models.h"
#include "engine/speakers/speech_regions.h"
#include "engine/store/engine.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job.h"
#include "engine/transcription/recogniser.h"
#include "engine/transcription/time_map.h"
#include "peak_memory.h"

namespace {

namespace fs = std::filesystem;
namespace engine = velatone::engine;
using velatone::Json;

constexpr double HOUR = 3600;
constexpr double TURN = 20, PAUSE = 5;
constexpr int WORDS = 10000;

engine::Turns meeting_turns() {
  engine::Turns turns;
  int label = 0;
  for (double t = 0; t + TURN <= HOUR; t += TURN + PAUSE, label ^= 1) turns.push_back({t, t + TURN, label});
  return turns;
}

// Speaker 0 speaks at +0.1, speaker 1 at -0.1: loud enough to be kept, and
// told apart by the extractor from one sample.
void write_hour(const fs::path& path, const engine::Turns& turns) {
  SF_INFO info{};
  info.samplerate = engine::SR;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> second(engine::SR);
  for (int s = 0; s < HOUR; ++s) {
    float level = 0;
    for (const engine::Turn& t : turns)
      if (s >= t.start && s < t.end) level = t.label == 0 ? 0.1f : -0.1f;
    std::fill(second.begin(), second.end(), level);
    sf_write_float(f, second.data(), engine::SR);
  }
  sf_close(f);
}

class SignExtractor : public engine::VoiceExtractor {
 public:
  std::vector<float> compute(std::span<const float> chunk) override {
    const float x = chunk.empty() ? 0.0f : chunk[chunk.size() / 2];
    return x >= 0 ? std::vector<float>{1, 0.1f, 0} : std::vector<float>{0.1f, 1, 0};
  }
};

class Models : public engine::SpeakerModels {
 public:
  engine::Turns turns;
  engine::Turns diarize(const engine::DiarizerConfig&, std::span<const float>,
                        const engine::ChunkProgress& on_progress) override {
    for (int i = 0; i <= 100; ++i) on_progress(i, 100);
    return turns;
  }
  std::unique_ptr<engine::VoiceExtractor> extractor(const engine::ExtractorConfig&) override {
    return std::make_unique<SignExtractor>();
  }
};

// Hands back prepared segments window by window through the module's hooks.
class Recogniser : public engine::Recogniser {
 public:
  Recogniser() : module_([](Json named) { return named; }) {}
  std::vector<Json> windows;  // segments per 30-second window, times in the compact audio
  Json transcribe(std::span<const float> audio, const engine::RecognitionRequest&) override {
    size_t w = 0;
    return engine::detail::decode_windows(module_, audio.size(), Json::array(), "en",
                                          [&](size_t, size_t, const Json&) {
                                            engine::detail::DecodedWindow out;
                                            if (w < windows.size()) out.segments = windows[w];
                                            ++w;
                                            return out;
                                          });
  }
  void prepare(const std::string&, const engine::ProgressBarClass&) override {}
  engine::RecogniserModule& module() override { return module_; }

 private:
  engine::RecogniserModule module_;
};

// 10,000 words spread evenly over the turns, ten to a segment, at their
// places in the compact audio the job will make.
std::vector<Json> script(const engine::Turns& turns) {
  // The map the job's compaction makes, worked out without the samples.
  engine::TimeMap tmap;
  double at = 0;
  for (const engine::SpeechRegion& r : engine::detail::speech_regions(turns, HOUR)) {
    if (!tmap.empty()) at += engine::SPACER;
    const double length = (std::floor(r.end * engine::SR) - std::floor(r.start * engine::SR)) / engine::SR;
    tmap.push_back({at, r.start, length});
    at += length;
  }
  const double speech = static_cast<double>(turns.size()) * TURN;
  const double step = speech / WORDS;
  std::vector<Json> windows;
  Json segment;
  for (int i = 0; i < WORDS; ++i) {
    const size_t turn = static_cast<size_t>(i * step / TURN);
    const double real = turns[turn].start + std::fmod(i * step, TURN);
    const engine::TimeMapEntry& e = tmap[turn];
    const double c = e.compact_start + (real - e.real_start);
    const size_t w = static_cast<size_t>(c / 30);
    if (windows.size() <= w) windows.resize(w + 1, Json::array());
    Json word = {{"word", i % 10 == 9 ? " done." : " word"}, {"start", c}, {"end", c + step * 0.8}};
    windows[w].push_back({{"start", c}, {"end", c + step * 0.8}, {"text", word["word"]}, {"words", {word}}});
  }
  return windows;
}

void BM_TranscribeOneHour(benchmark::State& state) {
  char tmpl[] = "/tmp/velatone-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  setenv("TALLOWMERE_DATA", (root / "data").c_str(), 1);
  // The doubles stand in for the speaker models: their files need only be
  // there, so nothing is fetched.
  setenv("TALLOWMERE_MODELS", (root / "models").c_str(), 1);
  engine::setup();
  for (const fs::path& model : {engine::env().seg_model, engine::env().emb_model}) {
    fs::create_directories(model.parent_path());
    std::ofstream(model).put('\0');
  }
  Models models;
  models.turns = meeting_turns();
  engine::set_speaker_models(&models);
  Recogniser rec;
  rec.windows = script(models.turns);
  engine::set_recogniser(&rec);
  write_hour(root / "hour.wav", models.turns);

  double compact_seconds = 0;
  const engine::SpeechRegions regions = engine::detail::speech_regions(models.turns, HOUR);
  for (const auto& r : regions) compact_seconds += r.end - r.start;
  compact_seconds += engine::SPACER * static_cast<double>(regions.size() - 1);

  const long before = velatone::bench::peak_kb();
  size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json s = engine::new_session(std::nullopt, std::nullopt, {{"attendees", "Ada, Bob"}, {"glossary", "Kubernetes"}});
    const std::string sid = s["id"];
    fs::copy_file(root / "hour.wav", engine::session_dir(sid) / "audio.wav");
    state.ResumeTiming();
    engine::process(sid);
    state.PauseTiming();
    Json done = engine::load(sid);
    lines = done["segments"].size();
    velatone::remove_tree(engine::session_dir(sid));  // the worker may still touch its mark
    if (done["status"] != "done") {
      state.SkipWithError(done["error"].dump().c_str());
      break;
    }
    state.ResumeTiming();
  }
  const double samples_mb = HOUR * engine::SR * sizeof(float) / 1048576.0;
  const double compact_mb = compact_seconds * engine::SR * sizeof(float) / 1048576.0;
  state.counters["peak_growth_MB"] = (velatone::bench::peak_kb() - before) / 1024.0;
  state.counters["budget_MB"] = samples_mb + compact_mb + 40;
  state.counters["speech_share"] = static_cast<double>(models.turns.size()) * TURN / HOUR;
  state.counters["lines"] = static_cast<double>(lines);
  engine::set_recogniser(nullptr);
  engine::set_speaker_models(nullptr);
  engine::shutdown();
  unsetenv("TALLOWMERE_MODELS");
  fs::remove_all(root);
}
BENCHMARK(BM_TranscribeOneHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
