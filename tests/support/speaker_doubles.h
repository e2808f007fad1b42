// Deterministic stand-ins for the speaker models: a diarizer that returns
// scripted turns and progress, and a voice extractor whose vector follows the
// signal, so that tests with one tone mix per speaker control how similar
// the voices are.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/speakers/speaker_models.h"

namespace velatone::testing {

// The frequencies (Hz) the fake extractor listens to. They are multiples of
// 10 Hz, so any window of a whole number of tenths of a second holds whole
// cycles of each and they do not leak into one another.
inline const std::vector<double> VOICE_TONES = {200, 300, 500, 700};

// Adds the sum of a_k·sin(2π·VOICE_TONES[k]·t) over [from, to) seconds to
// `samples`, growing it as needed.
void add_voice(std::vector<float>& samples, double from, double to, const std::vector<double>& amplitudes);

// The fake extractor's raw vector of `chunk`: per tone, 100 × its amplitude
// in the chunk, rounded to a whole number. A voice of amplitudes (0.4, 0.3)
// thus gives (40, 30, 0, 0) and, once normalised, exactly (0.8, 0.6, 0, 0).
std::vector<float> tone_vector(std::span<const float> chunk);

// Installs itself as the engine's speaker models for its lifetime.
class FakeSpeakerModels : public engine::SpeakerModels {
 public:
  FakeSpeakerModels();
  ~FakeSpeakerModels() override;
  FakeSpeakerModels(const FakeSpeakerModels&) = delete;
  FakeSpeakerModels& operator=(const FakeSpeakerModels&) = delete;

  // The diarizer's script: `progress` is reported in order, then the call
  // fails with `diarize_error` when it is set, else returns `turns`.
  engine::Turns turns;
  std::vector<std::pair<int, int>> progress;
  std::optional<std::string> diarize_error;
  // Building an extractor fails with this when it is set.
  std::optional<std::string> extractor_error;

  // What the models were asked.
  std::vector<engine::DiarizerConfig> diarizer_configs;
  std::vector<engine::ExtractorConfig> extractor_configs;  // one per extractor built
  struct Chunk {
    int extractor;  // index into extractor_configs
    const float* data;
    size_t size;
  };
  std::vector<Chunk> chunks;  // every chunk embedded, in order

  // The [start, end) sample indices of every chunk that lies in `samples`;
  // (-1, size) for a chunk from elsewhere (joined audio).
  std::vector<std::pair<long, long>> chunk_ranges(std::span<const float> samples) const;

  engine::Turns diarize(const engine::DiarizerConfig& config, std::span<const float> samples,
                        const engine::ChunkProgress& on_progress) override;
  std::unique_ptr<engine::VoiceExtractor> extractor(const engine::ExtractorConfig& config) override;
};

}  // namespace velatone::testing
