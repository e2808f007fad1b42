// The boundary between the speaker steps and the models behind them: a
// diarizer (samples in, sorted turns out) and a voice extractor (a chunk of
// samples in, the model's raw embedding out). The real ones run sherpa-onnx
// (sherpa_onnx.h); tests install doubles.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/speakers/turn.h"

namespace velatone::engine {

// A speaker library or model that is missing, cannot be loaded or fails.
struct SpeakerModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Called as (done, total) with the diarizer's chunk counts.
using ChunkProgress = std::function<void(int done, int total)>;

// Everything the diarizer is built from. Zero thread counts and durations
// leave the library's defaults.
struct DiarizerConfig {
  std::filesystem::path segmentation_model;
  int segmentation_threads = 0;
  std::filesystem::path embedding_model;
  int embedding_threads = 0;
  int num_clusters = -1;  // -1: the threshold decides
  float threshold = 0;
  float min_duration_on = 0;   // seconds; shorter speech is dropped
  float min_duration_off = 0;  // seconds; shorter pauses are bridged
};

struct ExtractorConfig {
  std::filesystem::path model;
  int num_threads = 0;
};

// One loaded speaker-embedding model. Not shared between threads.
class VoiceExtractor {
 public:
  virtual ~VoiceExtractor() = default;
  // The raw embedding of `chunk` (mono samples at SR); one value per output
  // dimension of the model. Throws SpeakerModelError when the model fails.
  virtual std::vector<float> compute(std::span<const float> chunk) = 0;
};

class SpeakerModels {
 public:
  virtual ~SpeakerModels() = default;
  // Loads the models of `config`, diarizes `samples` (mono at SR) and
  // returns the turns sorted by start. `on_progress` (may be empty) is
  // called while the diarizer runs; an exception it throws comes out of
  // this call once the diarizer has returned.
  virtual Turns diarize(const DiarizerConfig& config, std::span<const float> samples,
                        const ChunkProgress& on_progress) = 0;
  // A new extractor with the model of `config` loaded.
  virtual std::unique_ptr<VoiceExtractor> extractor(const ExtractorConfig& config) = 0;
};

// The models in use: sherpa-onnx unless a test installed others.
SpeakerModels& speaker_models();
// Replaces the models (nullptr restores sherpa-onnx); for tests. The object
// must outlive its use.
void set_speaker_models(SpeakerModels* models);

}  // namespace velatone::engine
