// The backend's own recorder: the default microphone and, when a loopback
// device is installed, the computer's sound, each kept in memory as its own
// track until the recording stops and the tracks are mixed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/store/audio_input.h"

namespace velatone::engine {

class Recorder {
 public:
  Recorder() = default;
  // Stops and closes streams left open.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // True from a successful start() until stop().
  bool active() const;
  // When the running recording started (seconds since the epoch).
  std::optional<double> started() const;

  // Opens and starts a stream on the default input ("mic") and, when one is
  // found, on the loopback device ("system"), dropping the last recording's
  // blocks. Does nothing while recording. Throws PortAudioError; the streams
  // it had opened are then closed and the recorder is not active.
  void start();

  // Stops and closes the streams and returns the mix of the tracks: each
  // padded with silence at its end to the longest, summed, and scaled so the
  // peak is 0.9 when it exceeds 1.0. Empty when nothing was captured. The
  // blocks stay until the next start(), so a second stop() returns the same
  // mix. Throws the audio library's error; the recorder is then unchanged.
  std::vector<float> stop();

  // The audio library to use from the next start() on, instead of PortAudio.
  void use_audio(AudioInput* audio);

 private:
  using Track = std::pair<std::string, std::vector<std::vector<float>>>;
  void append(const std::string& track, const float* samples, size_t count);

  std::mutex control_;       // start and stop one at a time
  mutable std::mutex data_;  // the members below; taken by the stream callbacks
  AudioInput* audio_ = nullptr;
  std::vector<std::unique_ptr<InputStream>> streams_;
  std::vector<Track> chunks_;
  std::optional<double> started_;
};

// The engine's recorder.
Recorder& recorder();

// Stops the engine's recorder, stores its mix as a new session's audio (16
// kHz mono 16-bit WAV), queues the session and returns its id. Without a
// recording it stores the last recording's mix again, or no samples.
std::string finish_recording();

namespace detail {

// The first device with an input channel whose name, lower-cased, holds
// "blackhole", or is a PulseAudio or PipeWire monitor source ("Monitor of …",
// or a source name ending in ".monitor"); none when there is no such device.
std::optional<int> find_system_device(const std::vector<AudioDevice>& devices);

// The mix of the tracks as stop() makes it.
std::vector<float> mix(const std::vector<std::vector<float>>& tracks);

}  // namespace detail
}  // namespace velatone::engine
