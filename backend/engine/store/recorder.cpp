/*
 * Records the microphone and, if present, a loopback device as separate tracks in memory, and
 * turns them into a stored session. Stream callbacks append their blocks to the track of their
 * name; stopping joins each track's blocks and mixes the tracks into one. Finishing a recording
 * writes that mix as a WAV file into a new session's folder and queues the session. One mutex
 * keeps start and stop apart, and a second guards the data shared with the callbacks.
 */
#include "engine/store/recorder.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "engine/store/environment.h"
#include "engine/store/jobs.h"
#include "engine/store/sessions.h"
#include "engine/store/state.h"

namespace velatone::engine {

namespace {

// A device name, lower-cased, that offers the computer's sound output: the
// virtual loopback driver's, or a PulseAudio/PipeWire monitor source's
// description ("Monitor of …") or name ("….monitor").
bool loopback_name(const std::string& name) {
  // ".monitor" is 8 characters long, so a name that consists of the suffix alone does not count.
  return name.find("blackhole") != std::string::npos || name.starts_with("monitor of ") ||
         (name.size() > 8 && name.ends_with(".monitor"));
}

// Written beside the target and renamed over it once on the disk, as every
// stored file is: the recording exists nowhere else once this returns.
void write_wav(const fs::path& path, const std::vector<float>& samples) {
  const Temporary tmp = create_temporary(path);
  SF_INFO info{};
  info.samplerate = SR;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  std::string err;
  // SF_FALSE leaves the descriptor open after sf_close(), which the fsync() and close() below rely
  // on.
  if (SNDFILE* f = sf_open_fd(tmp.fd, SFM_WRITE, &info, SF_FALSE)) {
    sf_count_t written = sf_write_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    if (written != static_cast<sf_count_t>(samples.size())) err = sf_strerror(f);
    if (sf_close(f) != 0 && err.empty()) err = "cannot close the file";
  } else {
    err = sf_strerror(nullptr);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. The first error is the one kept; later steps still run so that the descriptor
  // is closed.
  if (err.empty() && fsync(tmp.fd) != 0) err = std::strerror(errno);
  if (close(tmp.fd) != 0 && err.empty()) err = std::strerror(errno);
  try {
    if (!err.empty()) throw std::runtime_error("cannot write " + path.string() + ": " + err);
    fs::rename(tmp.path, path);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp.path, ec);
    throw;
  }
  sync_to_disk(path.parent_path());
}

void stop_and_close(InputStream& s) {
  s.stop();
  s.close();
}

}  // namespace

Recorder::~Recorder() {
  for (auto& s : streams_) {
    try {
      stop_and_close(*s);
    } catch (...) {
    }
  }
}

bool Recorder::active() const {
  std::lock_guard lock(data_);
  return started_.has_value();
}

std::optional<double> Recorder::started() const {
  std::lock_guard lock(data_);
  return started_;
}

void Recorder::use_audio(AudioInput* audio) {
  std::lock_guard control(control_);
  std::lock_guard lock(data_);
  audio_ = audio;
}

void Recorder::append(const std::string& track, const float* samples, size_t count) {
  // The samples are copied first, since PortAudio's buffer is valid only during the callback, and
  // before locking, to keep the lock short.
  std::vector<float> block(samples, samples + count);
  std::lock_guard lock(data_);
  for (auto& [name, blocks] : chunks_)
    if (name == track) {
      blocks.push_back(std::move(block));
      return;
    }
}

void Recorder::start() {
  std::lock_guard control(control_);
  AudioInput* audio;
  {
    std::lock_guard lock(data_);
    if (started_) return;
    audio = audio_ ? audio_ : &portaudio_input();
  }
  std::vector<std::pair<std::string, std::optional<int>>> devices = {{"mic", std::nullopt}};
  if (auto system = detail::find_system_device(audio->devices())) devices.push_back({"system", system});
  {
    std::lock_guard lock(data_);
    // The tracks must exist before a stream starts, because append() drops blocks whose track it
    // does not find.
    chunks_.clear();
    for (const auto& [name, index] : devices) chunks_.push_back({name, {}});
  }
  std::vector<std::unique_ptr<InputStream>> opened;
  try {
    for (const auto& [name, index] : devices) {
      // The callback keeps its own copy of the track name, as `devices` is gone once start()
      // returns.
      auto stream = audio->open(index, SR, [this, track = name](const float* s, size_t n) { append(track, s, n); });
      InputStream& s = *stream;
      // Handed to `opened` before it is started, so that the cleanup below also closes a stream
      // whose start failed.
      opened.push_back(std::move(stream));
      s.start();
    }
  } catch (...) {
    for (auto& s : opened) {
      try {
        stop_and_close(*s);
      } catch (...) {
      }
    }
    throw;
  }
  std::lock_guard lock(data_);
  for (auto& s : opened) streams_.push_back(std::move(s));
  started_ = epoch_seconds();
}

std::vector<float> Recorder::stop() {
  std::lock_guard control(control_);
  // The data lock is not held here: stopping may wait for a callback that is itself waiting for
  // that lock in append().
  for (auto& s : streams_) stop_and_close(*s);
  std::vector<std::vector<float>> tracks;
  {
    std::lock_guard lock(data_);
    streams_.clear();
    started_.reset();
    for (const auto& [name, blocks] : chunks_) {
      if (blocks.empty()) continue;
      size_t total = 0;
      for (const auto& b : blocks) total += b.size();
      std::vector<float> joined;
      joined.reserve(total);
      for (const auto& b : blocks) joined.insert(joined.end(), b.begin(), b.end());
      tracks.push_back(std::move(joined));
    }
  }
  return detail::mix(tracks);
}

Recorder& recorder() { return *state().recorder; }

std::string finish_recording() {
  // Stopping comes first, so an audio error leaves no new session behind. The session is queued
  // last, when its audio file is already in place for the job.
  std::vector<float> mixed = recorder().stop();
  std::string sid = new_session().at("id").get<std::string>();
  write_wav(session_dir(sid) / "audio.wav", mixed);
  process_async(sid);
  return sid;
}

namespace detail {

std::optional<int> find_system_device(const std::vector<AudioDevice>& devices) {
  for (size_t i = 0; i < devices.size(); ++i) {
    // Skips devices that only play sound. The position returned serves as the device index for
    // AudioInput::open().
    if (devices[i].input_channels <= 0) continue;
    if (loopback_name(text::lower(devices[i].name))) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::vector<float> mix(const std::vector<std::vector<float>>& tracks) {
  size_t n = 0;
  for (const auto& t : tracks) n = std::max(n, t.size());
  std::vector<float> out(n, 0.0f);
  for (const auto& t : tracks)
    for (size_t i = 0; i < t.size(); ++i) out[i] += t[i];
  float peak = 0.0f;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  // With a peak of 2.0, a sample of 2.0 becomes 0.9 and one of 1.0 becomes 0.45. A peak of exactly
  // 1.0 or less leaves the sum as it is, so quiet recordings are not raised.
  if (peak > 1.0f)
    for (float& x : out) x = x / peak * 0.9f;
  return out;
}

}  // namespace detail
}  // namespace velatone::engine
