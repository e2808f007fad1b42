// The microphone's name and volume over PulseAudio: the default source when
// it is a real input (a monitor is no microphone); its description, or
// "Microphone" when it has none; its volume as the average of its channels,
// reported at most 1.
#pragma once

#include "recording/linux/pulse_connection.h"
#include "recording/microphone.h"

namespace velatone::host {

class PulseMicrophone : public Microphone {
 public:
  // `connection` must outlive this object.
  explicit PulseMicrophone(PulseConnection& connection) : connection_(connection) {}
  MicInfo info() override;
  // Sets every channel of the default source to `value`.
  bool set_volume(float value) override;

 private:
  PulseConnection& connection_;
};

}  // namespace velatone::host
