// The support archive: a ZIP built in memory with an overview of the
// installation ("report.json"), the scrubbed tails of the activity logs
// ("logs/...") and a "README.txt". Sessions appear only as counts and flags;
// no recording, transcript text, title or name goes in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velatone::diagnostics {

struct SupportReport {
  std::string id;         // "VT-" and six upper-case hex digits
  std::string file_name;  // "Velatone-Support-YYYY-MM-DD-<id>.zip"
  std::string archive;    // the ZIP file's bytes
};

// Builds a new archive with a newly drawn id and logs "support_report".
// `note` is the user's message (text; another value is taken as its JSON
// text, null as empty); `client` is written as given, or as {} when it is
// null, false, zero or empty. Reads the settings, the sessions and the log
// files; writes no file. Needs the engine set up. Throws when the settings,
// the session list, the system check or the archive fail; a session that
// cannot be read, or a log file, is left out.
SupportReport report(const Json& note = "", const Json& client = nullptr);

namespace detail {

// Size of the log tail taken from each file.
inline constexpr size_t TAIL_BYTES = 3'000'000;

// The digest of one session record: its shape, never its content. Throws
// std::invalid_argument for a record that is not an object.
Json session_summary(const Json& record);

// The same digest from the text of "session.json", which is checked as a
// whole but of which only the small members are built. Throws what parsing
// the text throws, and std::invalid_argument when it holds no object.
Json digest_text(std::string_view text);

// The last `limit` bytes of a regular file as valid UTF-8 (broken or cut
// sequences become U+FFFD), scrubbed; nullopt when it cannot be read.
std::optional<std::string> tail(const std::filesystem::path& path, size_t limit = TAIL_BYTES);

// The number of non-blank pieces of a term setting split at ",", ";" and
// line feeds; 0 for null, false, zero and empty values.
size_t count_terms(const Json& value);

// "VT-" and six upper-case hex digits from the system's random source.
std::string report_id();

}  // namespace detail
}  // namespace velatone::diagnostics
