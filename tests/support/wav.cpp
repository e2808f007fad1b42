/*
 * Writes float samples through libsndfile, which converts them to the chosen sample format, and
 * throws unless every whole frame was taken.
 */
#include "support/wav.h"

#include <sndfile.h>

#include <stdexcept>
#include <string>

namespace velatone::testing {

void write_wav(const std::filesystem::path& path, std::span<const float> frames, int rate, int channels,
               WavSamples samples) {
  std::filesystem::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (samples == WavSamples::float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  // A frame holds one sample per channel: 6 floats in stereo make 3 frames, and a trailing partial
  // frame is dropped.
  const auto n = static_cast<sf_count_t>(frames.size() / static_cast<size_t>(channels));
  const sf_count_t written = sf_writef_float(f, frames.data(), n);
  // Closed before the count is checked, so the throw does not leak the handle.
  sf_close(f);
  if (written != n) throw std::runtime_error("short write to " + path.string());
}

}  // namespace velatone::testing
