// Audio input devices and streams as the backend recorder needs them. The
// real ones come from PortAudio; tests give their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velatone::engine {

// The audio library refused something (no device, a stream that cannot open).
class PortAudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioDevice {
  std::string name;
  int input_channels = 0;
};

// Receives each block a stream captures: mono 32-bit float samples, valid
// only during the call. Runs on the audio library's thread.
using BlockSink = std::function<void(const float* samples, size_t count)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void start() = 0;
  // Returns once the sink can no longer be called. Stopping or closing a
  // stream that is already stopped or closed does nothing.
  virtual void stop() = 0;
  virtual void close() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The device list in index order.
  virtual std::vector<AudioDevice> devices() = 0;
  // An input stream of one channel (the device's first) at `rate` Hz on the
  // device of that index, or on the default input device when none is
  // given, with the library's own block size and latency. Throws
  // PortAudioError.
  virtual std::unique_ptr<InputStream> open(std::optional<int> device, int rate, BlockSink sink) = 0;
};

// PortAudio. The library is initialised at the first call of devices() or
// open(), never before; the object lives until the process ends.
AudioInput& portaudio_input();

}  // namespace velatone::engine
