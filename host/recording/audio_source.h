// What the recorder needs from the sound system: the default microphone and
// the computer's own sound, each as 16 kHz mono 32-bit float samples. The
// PulseAudio source (linux/) implements it; tests use the fake (fake/).
#pragma once

#include <cstddef>
#include <functional>

namespace velatone::host {

// Receives converted samples on the source's own thread. Must not throw.
using SampleSink = std::function<void(const float* samples, std::size_t count)>;
// Called once, on the source's thread, when a running stream ends without
// being stopped (device unplugged, sound server gone).
using LostHandler = std::function<void()>;

class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // Checks that a usable microphone exists (a real input, never the monitor
  // of an output). Throws RecError 1 when there is none.
  virtual void probe_microphone() = 0;
  // Starts delivering the microphone to `sink` until stop_microphone().
  // Throws when the stream cannot start; nothing runs then.
  virtual void start_microphone(SampleSink sink, LostHandler lost) = 0;
  virtual void stop_microphone() = 0;

  // Starts delivering the computer's sound to `sink` until stop_system().
  // Throws RecError 2 when there is no output to capture, other errors
  // when the stream cannot start.
  virtual void start_system(SampleSink sink, LostHandler lost) = 0;
  // Stops the computer's sound; never throws.
  virtual void stop_system() = 0;
};

}  // namespace velatone::host
