// The AudioSource over PulseAudio: the default source is the microphone
// (a monitor source never counts as one) and the default sink's monitor is
// the computer's sound, both recorded as 16 kHz mono float; the server
// resamples and mixes down. Samples arrive on the connection's loop thread.
#pragma once

#include <memory>
#include <string>

#include "recording/audio_source.h"
#include "recording/linux/pulse_connection.h"

namespace velatone::host {

class PulseSource : public AudioSource {
 public:
  explicit PulseSource(std::string client_name = "Velatone");
  ~PulseSource() override;

  void probe_microphone() override;
  void start_microphone(SampleSink sink, LostHandler lost) override;
  void stop_microphone() override;
  void start_system(SampleSink sink, LostHandler lost) override;
  void stop_system() override;

  PulseConnection& connection() { return connection_; }

  struct Stream;

 private:
  std::unique_ptr<Stream> open(const std::string& device, const char* name, SampleSink sink, LostHandler lost);
  void close(std::unique_ptr<Stream>& stream);

  PulseConnection connection_;
  std::string mic_source_;  // found by the last probe
  std::unique_ptr<Stream> mic_, sys_;
};

// With the connection locked: whether the named source is a real input
// (it exists and is not the monitor of an output).
bool is_real_input(PulseConnection& connection, const std::string& source);

}  // namespace velatone::host
