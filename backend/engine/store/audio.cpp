#include "engine/store/audio.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/store/environment.h"

namespace velatone::engine {

namespace {

// Every buffer has a fixed size whatever the header says: a read block
// holds BLOCK_SAMPLES samples of all channels together, and the resampler
// writes at most BLOCK_SAMPLES samples per call.
constexpr size_t BLOCK_SAMPLES = 1 << 16;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw AudioReadError("Could not read the audio file " + path.string() + " (" + why + ")");
}

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

// Room to reserve for the frames a header claims: never more than one per
// byte of the file, so a small file claiming hours reserves little. Only a
// first guess: the result grows past it with what is really read (a
// compressed file can hold more frames than bytes).
size_t expected_frames(const SF_INFO& info, const std::filesystem::path& path) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  const auto claimed = static_cast<uintmax_t>(std::max<sf_count_t>(info.frames, 0));
  return static_cast<size_t>(ec ? 0 : std::min(claimed, bytes));
}

// A float file may hold NaN or infinite samples, which would poison every
// sum they enter (the speech model then hears nothing but noise): they
// become silence.
void silence_non_finite(float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
}

// Reads up to `frames` frames into `block`, non-finite samples silenced;
// the frames read, 0 at the end.
size_t read_block(SNDFILE* f, std::vector<float>& block, size_t frames, size_t channels,
                  const std::filesystem::path& path) {
  const sf_count_t got = sf_readf_float(f, block.data(), static_cast<sf_count_t>(frames));
  if (got < 0) fail(path, sf_strerror(f));
  silence_non_finite(block.data(), static_cast<size_t>(got) * channels);
  return static_cast<size_t>(got);
}

// A 16 kHz mono file: blocks read into a buffer and appended to the result,
// which grows with what is really read.
std::vector<float> read_plain(SNDFILE* f, const SF_INFO& info, const std::filesystem::path& path) {
  std::vector<float> out;
  out.reserve(expected_frames(info, path));
  std::vector<float> block(BLOCK_SAMPLES);
  for (;;) {
    const size_t got = read_block(f, block, BLOCK_SAMPLES, 1, path);
    if (got == 0) break;
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (sf_error(f) != SF_ERR_NO_ERROR) fail(path, sf_strerror(f));
  return out;
}

// Any other file: blocks mixed down to one channel, then resampled to SR
// when the rate differs.
std::vector<float> read_converted(SNDFILE* f, const SF_INFO& info, const std::filesystem::path& path) {
  const size_t channels = static_cast<size_t>(info.channels);
  const double ratio = static_cast<double>(SR) / info.samplerate;
  std::unique_ptr<soxr, SoxrDeleter> resampler;
  if (info.samplerate != SR) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler.reset(soxr_create(info.samplerate, SR, 1, &err, &io, &quality, nullptr));
    if (err || !resampler) fail(path, std::string("cannot resample: ") + (err ? err : "no resampler"));
  }

  std::vector<float> out;
  out.reserve(static_cast<size_t>(static_cast<double>(expected_frames(info, path)) * ratio) + 16);
  const size_t block_frames = BLOCK_SAMPLES / channels;
  std::vector<float> block(block_frames * channels);
  std::vector<float> mono(block_frames);
  std::vector<float> resampled(BLOCK_SAMPLES);

  auto push = [&](const float* in, size_t n) {
    if (!resampler) {
      out.insert(out.end(), in, in + n);
      return;
    }
    // With n = 0 (no input pointer) the resampler gives out what it holds.
    size_t used_total = 0;
    for (;;) {
      size_t used = 0, made = 0;
      soxr_error_t err = soxr_process(resampler.get(), in ? in + used_total : nullptr, n - used_total, &used,
                                      resampled.data(), resampled.size(), &made);
      if (err) fail(path, std::string("cannot resample: ") + err);
      // Samples near the float limit can ring past it in the filter.
      silence_non_finite(resampled.data(), made);
      out.insert(out.end(), resampled.begin(), resampled.begin() + static_cast<std::ptrdiff_t>(made));
      used_total += used;
      if (in ? used_total >= n && made < resampled.size() : made == 0) break;
    }
  };

  for (;;) {
    const size_t got = read_block(f, block, block_frames, channels, path);
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      const float* frame = block.data() + i * channels;
      double sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += frame[c];
      mono[i] = static_cast<float>(sum / static_cast<double>(channels));
    }
    push(mono.data(), got);
  }
  if (sf_error(f) != SF_ERR_NO_ERROR) fail(path, sf_strerror(f));
  if (resampler) push(nullptr, 0);
  return out;
}

}  // namespace

std::vector<float> read_audio(const std::filesystem::path& path) {
  // The recording itself, never a link planted in its place.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> f(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  if (!f) fail(path, sf_strerror(nullptr));
  if (info.channels < 1 || info.channels > MAX_AUDIO_CHANNELS)
    fail(path, std::to_string(info.channels) + " channels, where a recording has 1 to " +
                   std::to_string(MAX_AUDIO_CHANNELS));
  if (info.samplerate < MIN_AUDIO_RATE || info.samplerate > MAX_AUDIO_RATE)
    fail(path, "a sample rate of " + std::to_string(info.samplerate) + " Hz, where a recording has " +
                   std::to_string(MIN_AUDIO_RATE) + " to " + std::to_string(MAX_AUDIO_RATE) + " Hz");
  sf_command(f.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  if (info.channels == 1 && info.samplerate == SR) return read_plain(f.get(), info, path);
  return read_converted(f.get(), info, path);
}

namespace detail {

size_t sample_position(double t, size_t size) {
  double pos = t * SR;
  if (!(pos > 0)) return 0;
  if (pos >= static_cast<double>(size)) return size;
  return static_cast<size_t>(pos);
}

std::span<const float> slice(std::span<const float> samples, double from, double to) {
  const size_t a = sample_position(from, samples.size());
  const size_t b = sample_position(to, samples.size());
  return a < b ? samples.subspan(a, b - a) : std::span<const float>();
}

}  // namespace detail
}  // namespace velatone::engine
