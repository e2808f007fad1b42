/*
 * Collects the permission facts into one record and reports it to the page. send_status() and
 * request() both end in send(), which builds the record in the background, because the facts may
 * block, and returns to the main thread to log and post it. The stored flags "screenAsked" and
 * "screenWorked" carry what was learnt from one call to the next.
 */
#include "core/permissions.h"

#include "core/native_log.h"
#include "core/texts.h"

namespace velatone::host {

Permissions::Permissions(Platform& platform, App& app, PermissionFacts& facts, UserDefaults& defaults)
    : platform_(platform), app_(app), facts_(facts), defaults_(defaults) {}

Json Permissions::status(bool probe) {
  Json s = Json::object();
  s["mic"] = facts_.microphone();
  std::optional<std::string> sound_error = facts_.computer_sound();
  std::optional<std::string> screen_error;
  bool screen;
  if (!sound_error) {
    screen = true;  // works now; the flag is left as it is
  } else if (probe) {
    // Only a probe stores the failure and reports its reason; otherwise the last stored result
    // stands, or false if there is none.
    defaults_.set_bool("screenWorked", false);
    screen = false;
    screen_error = sound_error;
  } else {
    screen = defaults_.get_bool("screenWorked").value_or(false);
  }
  s["screen"] = screen;
  s["screen_asked"] = defaults_.get_bool("screenAsked").value_or(false);
  s["notify"] = facts_.notifications();
  if (screen_error) s["screen_error"] = *screen_error;
  Json mic = facts_.mic_info();
  // Without a usable value the key is still present, as null.
  s["name"] = mic.is_object() && mic.contains("name") ? mic["name"] : Json();
  s["volume"] = mic.is_object() && mic.contains("volume") ? mic["volume"] : Json();
  return s;
}

Json permission_log_fields(const Json& status, const std::string& event) {
  static const std::vector<std::string> perms = {"mic", "screen", "screen_asked", "notify", "screen_error", "volume"};
  static const std::vector<std::string> check = {"mic", "screen", "screen_error", "notify"};
  Json out = Json::object();
  for (const std::string& key : event == "perms" ? perms : check)
    if (status.contains(key)) out[key] = status[key];
  return out;
}

// log_event is kept as a bare pointer until the main-thread task runs, so it must outlive this
// call, as a string literal does; null logs nothing. This object must outlive both tasks too.
void Permissions::send(bool probe, const char* log_event) {
  platform_.run_in_background([this, probe, log_event] {
    Json s = status(probe);
    platform_.run_on_main([this, s, log_event] {
      if (log_event) NativeLog::write(log_event, "info", permission_log_fields(s, log_event));
      Json event = s;
      event["event"] = "perms";
      app_.send_to_page(event);
    });
  });
}

void Permissions::open_settings() {
  if (!facts_.open_sound_settings()) app_.send_to_page({{"event", "no_sound_settings"}, {"message", kNoSoundSettings}});
}

void Permissions::send_status(bool probe) { send(probe, probe ? "perms_check" : nullptr); }

void Permissions::request(const std::string& which) {
  // The desktop asks nothing itself: where the macOS host would show a
  // system prompt or a settings pane, the sound settings open (if any).
  if (which == "mic") {
    open_settings();
  } else if (which == "screen") {
    // Only when the sound cannot be recorded: the first request just sets the flag, later ones
    // open the settings.
    if (facts_.computer_sound()) {
      if (defaults_.get_bool("screenAsked").value_or(false))
        open_settings();
      else
        defaults_.set_bool("screenAsked", true);
    }
  }
  send(false, "perms");
}

}  // namespace velatone::host
