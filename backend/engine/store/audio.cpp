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
  throw AudioReadError("Could not read the audio file " + path.string() + " (" + why + ").");
}

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

// The library's own texts ("Internal error : SF_INFO struct incomplete.")
// mean nothing to a user: what went wrong, in plain words. `opening` tells
// a file refused at its header from one that failed while it was read.
// Two of the library's own codes (libsndfile 1.x) say that the encoding,
// not the header, is what it cannot handle: an unimplemented format, and an
// internal error it gives for a sample type that its format cannot hold.
constexpr int SNDFILE_UNIMPLEMENTED = 18;
constexpr int SNDFILE_INTERNAL = 29;

std::string problem(int code, bool opening) {
  if (code == SF_ERR_SYSTEM) return "the file cannot be read from the disk";
  if (code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_UNSUPPORTED_ENCODING || code == SNDFILE_UNIMPLEMENTED ||
      code == SNDFILE_INTERNAL || !opening)
    return "this kind of audio cannot be read";
  return "the file's header is damaged";
}

// A float file may hold NaN or infinite samples, which would poison every
// sum they enter (the speech model then hears nothing but noise): they
// become silence.
void silence_non_finite(float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
}

}  // namespace

struct AudioReader::State {
  std::filesystem::path path;
  std::unique_ptr<SNDFILE, SndfileCloser> file;
  SF_INFO info{};
  std::unique_ptr<soxr, SoxrDeleter> resampler;  // none at SR
  std::vector<float> block;                      // frames of all channels as read
  std::vector<float> mono;                       // one channel, before resampling
  std::vector<float> ready;                      // samples at SR not handed out yet
  size_t at = 0;                                 // the first of them
  bool ended = false;                            // the file and the resampler are drained

  size_t channels() const { return static_cast<size_t>(info.channels); }

  // Refills `ready` with the next block of samples at SR; sets `ended`
  // when there are none left.
  void next() {
    ready.clear();
    at = 0;
    const size_t frames = block.size() / channels();
    const sf_count_t got = sf_readf_float(file.get(), block.data(), static_cast<sf_count_t>(frames));
    if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR) fail(path, problem(sf_error(file.get()), false));
    const size_t n = static_cast<size_t>(got);
    silence_non_finite(block.data(), n * channels());
    if (channels() == 1 && !resampler) {
      ready.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      ended = n == 0;
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const float* frame = block.data() + i * channels();
      double sum = 0;
      for (size_t c = 0; c < channels(); ++c) sum += frame[c];
      mono[i] = static_cast<float>(sum / static_cast<double>(channels()));
    }
    if (!resampler) {
      ready.assign(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(n));
      ended = n == 0;
      return;
    }
    // With no input left the resampler gives out what it still holds.
    const float* in = n > 0 ? mono.data() : nullptr;
    size_t used_total = 0;
    std::vector<float> out(BLOCK_SAMPLES);
    for (;;) {
      size_t used = 0, made = 0;
      soxr_error_t err = soxr_process(resampler.get(), in ? in + used_total : nullptr, n - used_total, &used,
                                      out.data(), out.size(), &made);
      if (err) fail(path, std::string("cannot resample: ") + err);
      // Samples near the float limit can ring past it in the filter.
      silence_non_finite(out.data(), made);
      ready.insert(ready.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made));
      used_total += used;
      if (in ? used_total >= n && made < out.size() : made == 0) break;
    }
    if (n == 0) ended = ready.empty();
  }
};

AudioReader::AudioReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = path;
  // The recording itself, never a link planted in its place.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  s.file.reset(sf_open_fd(fd, SFM_READ, &s.info, SF_TRUE));
  if (!s.file) fail(path, problem(sf_error(nullptr), true));
  const SF_INFO& info = s.info;
  if (info.channels < 1 || info.channels > MAX_AUDIO_CHANNELS)
    fail(path, std::to_string(info.channels) + " channels, where a recording has 1 to " +
                   std::to_string(MAX_AUDIO_CHANNELS));
  if (info.samplerate < MIN_AUDIO_RATE || info.samplerate > MAX_AUDIO_RATE)
    fail(path, "a sample rate of " + std::to_string(info.samplerate) + " Hz, where a recording has " +
                   std::to_string(MIN_AUDIO_RATE) + " to " + std::to_string(MAX_AUDIO_RATE) + " Hz");
  sf_command(s.file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  if (info.samplerate != SR) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    s.resampler.reset(soxr_create(info.samplerate, SR, 1, &err, &io, &quality, nullptr));
    if (err || !s.resampler) fail(path, std::string("cannot resample: ") + (err ? err : "no resampler"));
  }
  const size_t frames = BLOCK_SAMPLES / s.channels();
  s.block.resize(frames * s.channels());
  s.mono.resize(frames);
}

AudioReader::~AudioReader() = default;

size_t AudioReader::header_samples() const {
  const SF_INFO& info = state_->info;
  const double frames = static_cast<double>(std::max<sf_count_t>(info.frames, 0));
  return static_cast<size_t>(frames * SR / info.samplerate);
}

size_t AudioReader::read(std::vector<float>& out, size_t n) {
  State& s = *state_;
  size_t done = 0;
  while (done < n) {
    if (s.at == s.ready.size()) {
      if (s.ended) break;
      s.next();
      continue;
    }
    const size_t take = std::min(n - done, s.ready.size() - s.at);
    out.insert(out.end(), s.ready.begin() + static_cast<std::ptrdiff_t>(s.at),
               s.ready.begin() + static_cast<std::ptrdiff_t>(s.at + take));
    s.at += take;
    done += take;
  }
  return done;
}

std::vector<float> read_audio(const std::filesystem::path& path) {
  AudioReader reader(path);
  std::vector<float> out;
  // Room for what the header promises, but never more than one sample per
  // byte of the file, so that a small file claiming hours reserves little.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  out.reserve(std::min<size_t>(reader.header_samples(), ec ? 0 : static_cast<size_t>(bytes)));
  while (reader.read(out, BLOCK_SAMPLES) == BLOCK_SAMPLES) {
  }
  return out;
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
