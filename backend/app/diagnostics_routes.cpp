// Page events into the activity log, and the support report.
#include <cctype>

#include "app/routes.h"
#include "common/text.h"
#include "diagnostics/activity_log.h"
#include "diagnostics/support_report.h"

namespace velatone::app {

namespace {

constexpr size_t EVENT_CHARS = 60, KEY_CHARS = 40, TEXT_CHARS = 2000;

// Field names the log call reads as its own: kept out of a page's fields.
bool reserved(const std::string& key) { return key == "event" || key == "level" || key == "src"; }

// Strings are returned first because dump() would wrap them in quotes. Whole numbers, arrays and
// objects reach dump(), so 7 becomes "7" and [1,2] becomes "[1,2]", while true becomes "True" and
// null "None".
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return format_real(v.get<double>());
  return v.dump();
}

}  // namespace

// Flattens what the page sent to plain values: nested arrays and objects are dropped without an
// error, but a non-empty value that is no object throws.
Json diag_fields(const Json& fields) {
  Json out = Json::object();
  if (empty_json(fields)) return out;
  if (!fields.is_object()) throw std::invalid_argument("diagnostics fields are not a JSON object");
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const Json& v = it.value();
    if (v.is_array() || v.is_object()) continue;
    // The name is cut before the reserved check, so the check sees exactly the name that is
    // stored. Two long names with the same first KEY_CHARS fall together, and the one met later
    // replaces the other.
    std::string key = text::substr(it.key(), 0, KEY_CHARS);
    if (reserved(key)) continue;
    out[key] = v.is_string() ? Json(text::substr(v.get_ref<const std::string&>(), 0, TEXT_CHARS)) : v;
  }
  return out;
}

namespace routes {

void diag_event(Call& call) {
  Json body = call.json_lenient(DIAG_BODY_CAP);
  if (!body.is_object()) throw std::invalid_argument("the diagnostics event is not a JSON object");
  Json user = diag_fields(body.contains("fields") ? body["fields"] : Json());
  std::string level = "info", src = "ui";
  // A missing, non-string or unknown level is no error: "fatal" is logged as "info", and src falls
  // back to "ui" in the same way.
  if (auto l = body.find("level"); l != body.end() && l->is_string()) {
    const std::string& v = l->get_ref<const std::string&>();
    if (v == "info" || v == "warn" || v == "error") level = v;
  }
  if (auto s = body.find("src"); s != body.end() && s->is_string()) {
    const std::string& v = s->get_ref<const std::string&>();
    if (v == "ui" || v == "native") src = v;
  }
  // "ev" may be of any JSON type; cutting after the conversion also bounds the text of a long
  // array.
  std::string event = body.contains("ev") ? text_form(body["ev"]) : "event";
  event = text::substr(event, 0, EVENT_CHARS);
  Json fields = Json::object();
  fields["level"] = level;
  fields["src"] = src;
  // This copy would overwrite level and src set above if diag_fields had not removed those names.
  for (auto it = user.begin(); it != user.end(); ++it) fields[it.key()] = it.value();
  diagnostics::log(event, fields);
  reply_ok(call.response);
}

void support_report(Call& call) {
  Json body = call.json_lenient(SUPPORT_BODY_CAP);
  if (!body.is_object()) throw std::invalid_argument("the support request is not a JSON object");
  Json note = body.contains("note") ? body["note"] : Json("");
  Json client = body.contains("client") ? body["client"] : Json();
  diagnostics::SupportReport r = diagnostics::report(note, client);
  // The file name holds only letters, digits, "-" and "."; anything else
  // would be a fault of the builder, never sent in a header.
  for (char c : r.file_name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
      throw std::logic_error("unexpected support archive name");
  // The response is touched only once the report is built and its name has passed, so a throw
  // above leaves no half-set download headers.
  call.response.status = 200;
  call.response.set_header("Content-Disposition", "attachment; filename=\"" + r.file_name + "\"");
  call.response.set_header("X-Report-Id", r.id);
  call.response.set_content(std::move(r.archive), "application/zip");
}

}  // namespace routes
}  // namespace velatone::app
