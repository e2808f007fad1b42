// Session audio: reading a recording as 16 kHz mono samples, and cutting
// time ranges out of them.
#pragma once

#include <cstddef>
#include <filesystem>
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

// The samples of the audio file at `path` as mono floats at SR, full scale
// 1.0. A file at another rate or with several channels (one copied or
// imported by hand) is mixed down to the mean of its channels and
// resampled, block by block, in buffers of a fixed size. NaN and infinite
// samples become silence. A file without frames gives no samples.
// Throws AudioReadError naming the file when it cannot be opened or read,
// or when its header gives a rate or channel count outside the ones above.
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
