// The host's view of its three permissions (microphone, the computer's
// sound, notifications), the requests for them, and the "perms" replies to
// the page. The facts come from a PermissionFacts of the platform.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "core/app.h"
#include "core/platform.h"
#include "core/user_defaults.h"

namespace velatone::host {

// What the desktop can tell; any thread may call these, and they may block
// briefly on the sound server or the session bus.
class PermissionFacts {
 public:
  virtual ~PermissionFacts() = default;
  // "granted", "ask" or "denied".
  virtual std::string microphone() = 0;
  // None when the computer's sound can be recorded, else why not.
  virtual std::optional<std::string> computer_sound() = 0;
  // "granted", "ask" or "denied".
  virtual std::string notifications() = 0;
  // {name, volume} of the default input device, both null without one.
  virtual Json mic_info() = 0;
  // Opens the desktop's sound settings; false when it has no program for
  // them.
  virtual bool open_sound_settings() = 0;
};

class Permissions : public PermissionControl {
 public:
  // `app` sends the events; `defaults` keeps "screenAsked" and "screenWorked".
  Permissions(Platform& platform, App& app, PermissionFacts& facts, UserDefaults& defaults);

  // The status record; with `probe` a failed check of the computer's sound
  // stores "screenWorked" false and adds `screen_error`.
  Json status(bool probe);

  // "perms" from the page (with "perms_check" logged when probing) and when
  // the application becomes active.
  void send_status(bool probe) override;
  void request(const std::string& which) override;
  // Opens the sound settings; where there are none, the page is told
  // ("no_sound_settings" with kNoSoundSettings).
  void open_settings() override;

 private:
  // Builds the status off the main thread, then logs and sends it there.
  void send(bool probe, const char* log_event);

  Platform& platform_;
  App& app_;
  PermissionFacts& facts_;
  UserDefaults& defaults_;
};

// The status reduced to the keys of a log line: "perms" keeps mic, screen,
// screen_asked, notify, screen_error and volume; "perms_check" mic, screen,
// screen_error and notify.
Json permission_log_fields(const Json& status, const std::string& event);

}  // namespace velatone::host
