// Settings, terms of use, legal documents, version and system check.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/routes.h"
#include "common/clock.h"
#include "common/files.h"
#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"

namespace velatone::app {

namespace {

// Settings keys that only the terms routes change.
const char* const CONSENT_KEYS[] = {"accepted_terms_version", "accepted_at", "consent_reminder_hidden_for"};
// Settings keys whose values the log never shows.
const char* const MASKED_KEYS[] = {"vocabulary", "next_glossary", "next_attendees"};

// Compares text, not pointers: each `const char*` of a key array is matched through std::string's
// `==`. The match is exact, so a key that differs only in case is not found.
bool one_of(const std::string& key, const auto& list) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

}  // namespace

// Built on the first call and handed out by reference from then on. `legal_doc` serves only the
// names listed here.
const std::vector<std::string>& LEGAL_DOCS() {
  static const std::vector<std::string> docs = {"EULA.md", "PRIVACY.md", "ACKNOWLEDGEMENTS.md"};
  return docs;
}

void reply_file(Call& call, const fs::path& file, const std::string& type) {
  std::string bytes;
  try {
    // Read whole before the reply is touched, so a failed read leaves no half-set status or
    // content.
    bytes = read_file(file);
  } catch (const std::system_error& e) {
    // A path that leads to no file is the client's 404. Other failures, such as a denied read, are
    // rethrown and so not reported as a missing document.
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::is_a_directory ||
        e.code() == std::errc::not_a_directory)
      throw HttpError(404);
    throw;
  }
  call.response.status = 200;
  call.response.set_content(std::move(bytes), type);
}

namespace routes {

void version(Call& call) { reply_json(call.response, Json{{"version", engine::env().version}}); }

void system(Call& call) { reply_json(call.response, engine::system_check()); }

void get_settings(Call& call) { reply_json(call.response, engine::get_settings()); }

void legal_doc(Call& call) {
  const std::string& name = call.param(0);
  // Checked before the name becomes part of a path: a name such as "../x" gets 404 without any
  // disk access.
  if (!one_of(name, LEGAL_DOCS())) throw HttpError(404);
  reply_file(call, engine::env().root / "legal" / name, "text/markdown; charset=utf-8");
}

void terms(Call& call) {
  Json settings = engine::get_settings();
  const std::string version = engine::TERMS_VERSION;
  // A missing or non-text value counts as a different version, so settings without these keys give
  // `accepted` false and `reminder` true.
  auto equals_version = [&](const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() && it->get_ref<const std::string&>() == version;
  };
  Json reply = Json::object();
  reply["version"] = version;
  reply["accepted"] = equals_version("accepted_terms_version");
  reply["reminder"] = !equals_version("consent_reminder_hidden_for");
  reply_json(call.response, reply);
}

// Each terms route saves only its own keys, so a settings change saved in
// between is kept.
void terms_accept(Call& call) {
  Json changes = Json::object();
  changes["accepted_terms_version"] = engine::TERMS_VERSION;
  changes["accepted_at"] = iso_seconds(local_time(std::chrono::system_clock::now()));
  engine::save_settings(changes);
  diagnostics::log("terms_accepted", Json{{"version", engine::TERMS_VERSION}});
  reply_ok(call.response);
}

void terms_hide_reminder(Call& call) {
  engine::save_settings(Json{{"consent_reminder_hidden_for", engine::TERMS_VERSION}});
  reply_ok(call.response);
}

void put_settings(Call& call) {
  Json body = call.json_strict();
  if (empty_json(body)) body = Json::object();
  if (!body.is_object()) throw std::invalid_argument("the settings body is not a JSON object");
  Json changes = Json::object();
  // Consent keys are dropped without an error, and the rest of the edit is still saved.
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!one_of(it.key(), CONSENT_KEYS)) changes[it.key()] = it.value();
  // Must be read before the save, or the comparison below would find nothing changed.
  Json previous = engine::get_settings();
  Json saved = engine::save_settings(changes);
  Json fields = Json::object();
  for (auto it = saved.begin(); it != saved.end(); ++it) {
    auto before = previous.find(it.key());
    // With {"a":1} before and {"a":1,"b":2} saved, only "b" is logged; a key that was absent
    // before counts as changed.
    if (before != previous.end() && *before == it.value()) continue;
    fields[it.key()] = one_of(it.key(), MASKED_KEYS) ? Json("(changed)") : it.value();
  }
  diagnostics::log("settings_changed", fields);
  // The reply carries the real values; masking applies only to the log's copy.
  reply_json(call.response, saved);
}

}  // namespace routes
}  // namespace velatone::app
