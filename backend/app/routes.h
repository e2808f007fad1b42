// The service's routes: the table in registration order and the handlers,
// grouped by what they serve.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/service.h"

namespace velatone::app {

// Every route, in the order they are registered.
std::vector<Route> route_table();

// The only names GET "/legal/<name>" serves.
const std::vector<std::string>& LEGAL_DOCS();
// Where the sample recording may lie, in the order they are tried.
std::vector<fs::path> SAMPLE_AUDIO();

namespace routes {

// Page events and the support report.
void diag_event(Call& call);
void support_report(Call& call);

// Sessions.
void sessions(Call& call);
void get_session(Call& call);
void session_progress(Call& call);
void put_session(Call& call);
void delete_session(Call& call);
void retranscribe(Call& call);
void audio(Call& call);
void export_session(Call& call);

// Settings, terms, legal documents, version and system check.
void version(Call& call);
void system(Call& call);
void get_settings(Call& call);
void legal_doc(Call& call);
void terms(Call& call);
void terms_accept(Call& call);
void terms_hide_reminder(Call& call);
void put_settings(Call& call);

// The editor page, and a ticket for one of its own reloads.
void index(Call& call);
void page_ticket(Call& call);

// The backend recorder.
void record_status(Call& call);
void record_start(Call& call);
void record_stop(Call& call);

// Uploaded parts, imported files and the sample.
void upload_recording(Call& call);
void import_file(Call& call);
void sample_info(Call& call);
void sample_import(Call& call);

}  // namespace routes

// The fields of a page event as the log takes them: plain values only, keys
// cut to 40 characters, texts to 2000; "event", "level" and "src" dropped.
// Throws std::invalid_argument for a non-empty value that is no object.
Json diag_fields(const Json& fields);

// The Content-Disposition of a download named `stem`, `tail` (kept whole),
// "." and `extension`: "attachment", an ASCII `filename` and, when the name
// is not plain ASCII, `filename*` in UTF-8. `stem` is cut at a character
// boundary so that each name takes at most 255 bytes.
std::string content_disposition(const std::string& stem, const std::string& extension,
                                const std::string& tail = "");

// The base name of an uploaded file's name (after its last "/"), or none
// when it is "", ".", "..", holds NUL or is longer than 255 bytes.
std::optional<std::string> upload_base_name(const std::string& client_name);
// The base name without its last extension ("notes.final.wav" gives
// "notes.final"; a leading dot starts no extension).
std::string name_stem(const std::string& base);
// The extension an imported file is saved with: the base name's, lower-cased
// and cut at a character boundary to 32 bytes.
std::string import_extension(const std::string& base);

// The first value of query field `name` in a request target ("/path?a=1&b"),
// "+" read as a space and "%xx" decoded; none when the field is absent.
std::optional<std::string> first_query_value(const std::string& target, const std::string& name);

// The first candidate of SAMPLE_AUDIO that exists now, or none.
std::optional<fs::path> sample_audio();

// Sends a small file whole with `type`; HttpError 404 when it is missing.
void reply_file(Call& call, const fs::path& file, const std::string& type);

}  // namespace velatone::app
