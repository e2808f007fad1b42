// Session audio: reading a recording as 16 kHz mono samples, and cutting
// time ranges out of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace velatone::engine {

// An audio file that cannot be opened or decoded; the message names it.
class AudioReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sample rates and channel counts a recording can have: telephone audio
// (8 kHz) up to studio rates, and up to a multitrack recorder's channels.
// A header outside them is damaged or forged and is refused.
inline constexpr int MIN_AUDIO_RATE = 8000;
inline constexpr int MAX_AUDIO_RATE = 384000;
inline constexpr int MAX_AUDIO_CHANNELS = 64;

// An audio file read as mono floats at SR, full scale 1.0, a stretch at a
// time, so that a long recording need not be held whole. A file at another
// rate or with several channels (one copied or imported by hand) is mixed
// down to the mean of its channels and resampled, block by block, in
// buffers of a fixed size. NaN and infinite samples become silence. WAV,
// RF64 (WAV past 4 GB) and the other formats of libsndfile are read.
class AudioReader {
 public:
  // Opens the file at `path` (never a link put in its place) and reads its
  // header. Throws AudioReadError naming the file when it cannot be opened,
  // or when its header gives a rate or channel count outside the ones above.
  explicit AudioReader(const std::filesystem::path& path);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  // The number of samples at SR the header promises (for a file at another
  // rate, the frames converted to SR). What is really read may differ.
  size_t header_samples() const;

  // Appends up to `n` further samples to `out`; returns how many, fewer
  // only at the end of the file. Throws AudioReadError when the file cannot
  // be read.
  size_t read(std::vector<float>& out, size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The samples of the whole audio file at `path` (see AudioReader). A file
// without frames gives no samples. Throws as AudioReader does.
std::vector<float> read_audio(const std::filesystem::path& path);

namespace detail {

// The sample position of time t: t × SR with the fraction dropped, kept
// within [0, size].
size_t sample_position(double t, size_t size);

// The samples from sample_position(from) up to, not including,
// sample_position(to); empty when `to` is not after `from`.
std::span<const float> slice(std::span<const float> samples, double from, double to);

}  // namespace detail
}  // namespace velatone::engine
