// The page bridge: commands the page posts to the handler "native", read
// and typed here and handed to BridgeActions; events go back as a call of
// window.onNative with one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace velatone::host {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// "start": seconds per part, silence minutes, limit in seconds (0: none).
struct StartOptions {
  bool system = false;
  std::int64_t split_seconds = 3600;
  std::int64_t silence_minutes = 0;
  std::int64_t max_seconds = 0;
  bool operator==(const StartOptions&) const = default;
};

// What the commands do; the dispatcher has already checked their arguments.
class BridgeActions {
 public:
  virtual ~BridgeActions() = default;
  virtual void log(const std::string& ev, const Json& fields) = 0;
  virtual void send_to_page(const Json& event) = 0;
  virtual void start(const StartOptions& options) = 0;
  virtual void stop() = 0;
  virtual void keep() = 0;
  virtual void perms(bool probe) = 0;
  virtual void perm_request(const std::string& which) = 0;
  virtual void ready() = 0;
  virtual void drag_zones(const std::vector<Rect>& holes) = 0;
  virtual void summarize(const std::string& sid, const std::string& text) = 0;
  virtual void open_ai_settings() = 0;
  virtual void support_report(const std::string& note, const Json& client, const std::optional<std::string>& email) = 0;
  virtual void relaunch() = 0;
  virtual void mic_info() = 0;
  // Only with a default input device; `volume` is already within 0..1.
  virtual void mic_volume(float volume) = 0;
  virtual void open_sound() = 0;
  virtual void open_privacy() = 0;
  // An address that parsed with the scheme "https", "http" or "mailto".
  virtual void open_url(const std::string& url) = 0;
  // Answers "record_state" with whether the host records and for how long.
  virtual void record_state() {}
  // The page has stored its unsaved text before the failure page replaces it.
  virtual void edits_kept() {}
};

// Reads one message body and calls the matching action. A body that is not a
// non-empty object with a text "cmd", an unknown command, or a required
// argument that is missing or mistyped: nothing happens, nothing is logged.
void handle_script_message(const Json& body, BridgeActions& actions);

// "window.onNative(<compact JSON>)", or none when the event cannot be
// serialised.
std::optional<std::string> event_script(const Json& event);

// The address rule of "open_url": the text is a URI by RFC 3986 and its
// scheme, compared exactly, is "https", "http" or "mailto". The dispatcher
// logs "open_url_refused" with the address for any other text.
bool openable_url(const std::string& url);

// User-perceived characters of UTF-8 text.
std::int64_t grapheme_count(const std::string& text);

}  // namespace velatone::host
