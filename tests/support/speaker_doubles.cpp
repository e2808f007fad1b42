/*
 * Synthesises voices as sums of sines and measures those same tones back, so a test's amplitudes
 * decide the vector each chunk gets. The fake models hand out extractors that log every chunk into
 * their owner before measuring it. That log holds addresses, not samples, and chunk_ranges later
 * turns them into positions within a given buffer.
 */
#include "support/speaker_doubles.h"

#include <cmath>
#include <functional>
#include <numbers>

#include "engine/store/environment.h"

namespace velatone::testing {

using engine::SR;

void add_voice(std::vector<float>& samples, double from, double to, const std::vector<double>& amplitudes) {
  const size_t a = static_cast<size_t>(from * SR), b = static_cast<size_t>(to * SR);
  if (samples.size() < b) samples.resize(b, 0.0f);
  for (size_t n = a; n < b; ++n) {
    double x = 0;
    // The phase follows the absolute sample index, so a voice added in two adjoining ranges
    // continues without a jump. Amplitudes beyond the last tone are ignored.
    for (size_t k = 0; k < amplitudes.size() && k < VOICE_TONES.size(); ++k)
      x += amplitudes[k] * std::sin(2 * std::numbers::pi * VOICE_TONES[k] * static_cast<double>(n) / SR);
    samples[n] += static_cast<float>(x);
  }
}

std::vector<float> tone_vector(std::span<const float> chunk) {
  std::vector<float> out;
  const double n = static_cast<double>(chunk.size());
  for (double f : VOICE_TONES) {
    // Goertzel: the chunk's component at f.
    const double w = 2 * std::numbers::pi * f / SR, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : chunk) {
      const double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    // Rounding can push a power near zero slightly negative, which would make the square root NaN.
    const double power = std::max(s1 * s1 + s2 * s2 - coeff * s1 * s2, 0.0);
    // A sine of amplitude A over n samples of whole cycles has magnitude A·n/2, hence the factor
    // 2/n: 0.4 comes back as 0.4 and is stored as 40.
    const double amplitude = n > 0 ? 2 * std::sqrt(power) / n : 0.0;
    out.push_back(static_cast<float>(std::nearbyint(100 * amplitude)));
  }
  return out;
}

namespace {

class ToneExtractor : public engine::VoiceExtractor {
 public:
  ToneExtractor(FakeSpeakerModels& owner, int index) : owner_(owner), index_(index) {}
  std::vector<float> compute(std::span<const float> chunk) override {
    owner_.chunks.push_back({index_, chunk.data(), chunk.size()});
    return tone_vector(chunk);
  }

 private:
  // A plain reference, so the owner must outlive the extractors it hands out.
  FakeSpeakerModels& owner_;
  int index_;
};

}  // namespace

FakeSpeakerModels::FakeSpeakerModels() { engine::set_speaker_models(this); }
FakeSpeakerModels::~FakeSpeakerModels() { engine::set_speaker_models(nullptr); }

std::vector<std::pair<long, long>> FakeSpeakerModels::chunk_ranges(std::span<const float> samples) const {
  std::vector<std::pair<long, long>> out;
  // Chunks may come from another buffer; std::less_equal orders such unrelated pointers
  // consistently, which the built-in operator does not promise.
  std::less_equal<const float*> le;
  for (const Chunk& c : chunks) {
    const float* begin = samples.data();
    const float* end = begin + samples.size();
    // A chunk of 1600 samples starting 3200 into the buffer gives (3200, 4800); an empty chunk
    // gives (-1, 0).
    if (c.size > 0 && le(begin, c.data) && le(c.data + c.size, end)) {
      const long start = static_cast<long>(c.data - begin);
      out.emplace_back(start, start + static_cast<long>(c.size));
    } else {
      out.emplace_back(-1, static_cast<long>(c.size));
    }
  }
  return out;
}

engine::Turns FakeSpeakerModels::diarize(const engine::DiarizerConfig& config, std::span<const float>,
                                         const engine::ChunkProgress& on_progress) {
  diarizer_configs.push_back(config);
  for (const auto& [done, total] : progress)
    if (on_progress) on_progress(done, total);
  if (diarize_error) throw engine::SpeakerModelError(*diarize_error);
  return turns;
}

std::unique_ptr<engine::VoiceExtractor> FakeSpeakerModels::extractor(const engine::ExtractorConfig& config) {
  if (extractor_error) throw engine::SpeakerModelError(*extractor_error);
  // Recorded only once the scripted failure is past, so the new entry's position is the index this
  // extractor stamps on its chunks.
  extractor_configs.push_back(config);
  return std::make_unique<ToneExtractor>(*this, static_cast<int>(extractor_configs.size()) - 1);
}

}  // namespace velatone::testing
