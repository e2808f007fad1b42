/*
 * Turns messages from the page into typed calls on `BridgeActions`, and events into script text
 * for the page. The small readers check one argument each and return none for a missing or
 * mistyped one; the dispatcher then either falls back to a default or drops the command, depending
 * on whether the argument is required. No state is kept between messages, so any order of commands
 * is accepted here and the actions must cope with it.
 */
#include "core/bridge.h"

#include <glib.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <memory>

#include "core/uri.h"

namespace velatone::host {

namespace {

// Argument readers: none when the argument is missing or mistyped.

const Json* arg(const Json& body, const char* name) {
  // The pointer leads into `body`, so it must not outlive it.
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

std::optional<bool> flag(const Json& body, const char* name) {
  const Json* v = arg(body, name);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// Takes 5 and also 5.0, since a page's number may arrive as either; 5.5 gives none. The unsigned
// test comes before the conversion because a value above INT64_MAX would otherwise turn negative.
std::optional<std::int64_t> whole(const Json& body, const char* name) {
  const Json* v = arg(body, name);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    // The range is tested before the cast, as casting a double that does not fit is undefined
    // behaviour.
    double d = v->get<double>();
    // 2^63 itself does not fit.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> number(const Json& body, const char* name) {
  const Json* v = arg(body, name);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<std::string> text(const Json& body, const char* name) {
  const Json* v = arg(body, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<Json> object(const Json& body, const char* name) {
  const Json* v = arg(body, name);
  if (v && v->is_object()) return *v;
  return std::nullopt;
}

// Every element an array of numbers only; elements of four numbers become
// rectangles, the others are skipped.
std::optional<std::vector<Rect>> rects(const Json& body, const char* name) {
  const Json* v = arg(body, name);
  if (!v || !v->is_array()) return std::nullopt;
  // An empty list gives an empty vector, not none, so the page can clear its zones.
  // [[0,0,9,9],[1,2]] gives one rectangle, while a single text element rejects the whole list.
  std::vector<Rect> out;
  for (const Json& e : *v) {
    if (!e.is_array()) return std::nullopt;
    for (const Json& n : e)
      if (!n.is_number()) return std::nullopt;
    if (e.size() == 4)
      out.push_back({e[0].get<double>(), e[1].get<double>(), e[2].get<double>(), e[3].get<double>()});
  }
  return out;
}

// minutes × 60, none when the product leaves the 64-bit range.
std::optional<std::int64_t> minutes_to_seconds(std::optional<std::int64_t> minutes) {
  if (!minutes) return std::nullopt;
  std::int64_t out;
  if (__builtin_mul_overflow(*minutes, std::int64_t{60}, &out)) return std::nullopt;
  return out;
}

}  // namespace

void handle_script_message(const Json& body, BridgeActions& a) {
  if (!body.is_object() || body.empty()) return;
  auto cmd_it = body.find("cmd");
  if (cmd_it == body.end() || !cmd_it->is_string()) return;
  const std::string cmd = cmd_it->get<std::string>();

  if (cmd == "start") {
    StartOptions o;
    o.system = flag(body, "system").value_or(false);
    // 30 minutes become 1800 seconds. A missing, mistyped or overflowing value takes the default,
    // here one hour and for `max_minutes` no limit.
    o.split_seconds = minutes_to_seconds(whole(body, "split_minutes")).value_or(3600);
    o.silence_minutes = whole(body, "silence_minutes").value_or(0);
    o.max_seconds = minutes_to_seconds(whole(body, "max_minutes")).value_or(0);
    a.start(o);
  } else if (cmd == "perms") {
    a.perms(flag(body, "probe").value_or(false));
  } else if (cmd == "perm_request") {
    auto which = text(body, "which");
    if (!which) return;
    a.log("perm_request", {{"which", *which}});
    a.perm_request(*which);
  } else if (cmd == "ready") {
    a.ready();
  } else if (cmd == "drag_zones") {
    auto holes = rects(body, "rects");
    if (!holes) return;
    a.drag_zones(*holes);
  } else if (cmd == "summary_status") {
    // Answered on the spot, with no action of its own.
    a.send_to_page({{"event", "summary_status"}, {"available", false}, {"reason", "os"}});
  } else if (cmd == "summarize") {
    auto sid = text(body, "sid");
    auto txt = text(body, "text");
    if (!sid || !txt) return;
    // The log gets the length of the text, not the text itself.
    a.log("summary_start", {{"sid", *sid}, {"chars", grapheme_count(*txt)}});
    a.summarize(*sid, *txt);
  } else if (cmd == "open_ai_settings") {
    a.open_ai_settings();
  } else if (cmd == "support_report") {
    a.support_report(text(body, "note").value_or(""), object(body, "client").value_or(Json::object()),
                     text(body, "email"));
  } else if (cmd == "relaunch") {
    a.log("relaunch", Json::object());
    a.relaunch();
  } else if (cmd == "mic_info") {
    a.mic_info();
  } else if (cmd == "mic_volume") {
    auto value = number(body, "value");
    if (!value) return;
    // NaN fails both comparisons and would pass through unclamped, so it is tested first. 1.7
    // becomes 1.0 and -0.2 becomes 0.0.
    double v = std::isnan(*value) || *value < 0 ? 0.0 : *value > 1 ? 1.0 : *value;
    a.mic_volume(static_cast<float>(v));
  } else if (cmd == "open_sound") {
    a.open_sound();
  } else if (cmd == "open_privacy") {
    a.open_privacy();
  } else if (cmd == "open_url") {
    auto url = text(body, "url");
    if (!url) return;
    if (!openable_url(*url)) {
      a.log("open_url_refused", {{"url", *url}});
      return;
    }
    a.open_url(*url);
  } else if (cmd == "keep") {
    a.keep();
  } else if (cmd == "stop") {
    a.stop();
  } else if (cmd == "record_state") {
    a.record_state();
  } else if (cmd == "edits_kept") {
    a.edits_kept();
  }
}

std::optional<std::string> event_script(const Json& event) {
  // Serialising throws on text that is not valid UTF-8; the caller then gets none instead of an
  // exception.
  try {
    return "window.onNative(" + event.dump() + ")";
  } catch (...) {
    return std::nullopt;
  }
}

bool openable_url(const std::string& url) {
  // This must come first: a URI has a colon, whereas for the bare text "https" `find` would fail,
  // `substr` would return everything and the scheme would match.
  if (!is_uri(url)) return false;
  std::string scheme = url.substr(0, url.find(':'));
  return scheme == "https" || scheme == "http" || scheme == "mailto";
}

std::int64_t grapheme_count(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The iterator may not exist after a failure, so this returns before using it. Code points are
  // counted instead: "e" with a combining accent is then 2, not 1.
  if (U_FAILURE(status)) return u.countChar32();
  it->setText(u);
  std::int64_t n = 0;
  // Each step lands on the end of one character, so "ab" stops at 1 and 2 and counts 2; empty text
  // is DONE at once and counts 0.
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
  return n;
}

}  // namespace velatone::host
