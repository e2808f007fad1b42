// The fixed texts and the transcript rows that every export writer builds
// its content from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velatone::exporters {

// Closing line of the text, DOCX and PDF exports.
inline constexpr std::string_view NOTICE =
    "Transcribed automatically on this device by Velatone. May contain errors; review before relying on it.";
// Note under the summary in the text, DOCX and PDF exports.
inline constexpr std::string_view SUMMARY_NOTE =
    "Summary written in Velatone. Check it against the transcript.";
// A pause between two segments longer than this many seconds gets a divider.
inline constexpr int SILENCE_GAP = 60;
// Times and pauses are shown within this many seconds either side of zero
// (285 million years), so that their whole seconds and minutes fit the
// integer arithmetic.
inline constexpr double MAX_SECONDS = 9.0e15;
// Numbered lines on each transcript page of the professional transcript.
inline constexpr int LINES_PER_PAGE = 25;
// Greatest number of characters on one numbered line.
inline constexpr int LINE_CHARS = 54;
// Statement in the box on the professional transcript's cover page.
inline constexpr std::string_view NOT_CERTIFIED =
    "This transcript was produced automatically from an audio recording by Velatone software. It is not a "
    "certified transcript and has not been prepared or reviewed by a certified transcriber. Speaker labels and "
    "wording may contain errors; verify against the recording.";

// One transcript row as the writers lay it out. A silence divider has
// neither time nor speaker and carries the divider text; writers tell a
// divider by the absent speaker alone.
struct ExportRow {
  std::optional<std::string> time;
  std::optional<std::string> speaker;
  std::string text;

  bool is_divider() const { return !speaker; }
  bool operator==(const ExportRow&) const = default;
};

namespace detail {

// "M:SS", or "H:MM:SS" from one hour on, of the whole seconds (fraction cut
// off). Throws std::invalid_argument for a value that is not finite or lies
// more than 9e15 seconds from zero.
std::string ts(double sec);

// "— N min of silence —", or "— H h M min of silence —" from 59.5 minutes
// on; minutes rounded half to even. Throws std::invalid_argument where ts
// does.
std::string silence(double sec);

// The rows of a session record in transcript order: a divider before every
// segment that starts more than SILENCE_GAP seconds after the previous one
// ended, times shifted by the record's `offset`. Throws (nlohmann::json or
// std::invalid_argument errors) when `speakers`, `segments` or a segment
// field is missing or of the wrong type.
std::vector<ExportRow> rows(const Json& session);

// "March 05, 2026 02:07 PM" of the record's `created`, read as stored.
// Throws std::invalid_argument when `created` is not an ISO date and time.
std::string subtitle(const Json& session);

// The summary's text with its ends trimmed; empty when there is none.
std::string summary(const Json& session);

// The summary's lines (split at line feeds), each trimmed, empty ones left
// out.
std::vector<std::string> summary_lines(std::string_view summary);

// A record field that counts as present: not null, false, zero, or an
// empty text, list or object.
bool present(const Json& value);

// The text of an optional field of `object`: empty when it is absent or not
// present (see above); throws nlohmann::json::type_error when it is present
// but not text.
std::string optional_text(const Json& object, std::string_view key);

}  // namespace detail
}  // namespace velatone::exporters
