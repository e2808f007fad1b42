// Permission facts on a Linux desktop: the sound server (PulseAudio or
// PipeWire's PulseAudio service) for the microphone and the computer's
// sound, the session bus for notifications.
#pragma once

#include "core/permissions.h"
#include "recording/microphone.h"

namespace velatone::host {

class LinuxPermissionFacts : public PermissionFacts {
 public:
  // `microphone` gives the name and volume; it must outlive this object.
  explicit LinuxPermissionFacts(Microphone& microphone) : microphone_(microphone) {}

  // "granted" when the sound server answers and its default source is a
  // real input (not a monitor); "ask" when it answers without one; "denied"
  // when it refuses or cannot be reached.
  std::string microphone() override;
  // None when a record stream on the default sink's monitor opens; else the
  // sound server's error text.
  std::optional<std::string> computer_sound() override;
  // "granted" when a notification service owns org.freedesktop.Notifications
  // on the session bus, else "denied".
  std::string notifications() override;
  // The microphone's name and volume; nulls without a real input.
  Json mic_info() override { return microphone_.info().json(); }
  // pavucontrol or the desktop's sound panel, the first of them on PATH
  // that starts; false when none does.
  bool open_sound_settings() override;

 private:
  Microphone& microphone_;
};

}  // namespace velatone::host
