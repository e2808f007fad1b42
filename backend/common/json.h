// The one JSON value type of the backend and its two text forms.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velatone {

// Keeps members in insertion order, as every record of the system does.
using Json = nlohmann::ordered_json;

// Shortest text that reads back to the same double, always with ".0" or an
// exponent; exponent form below 1e-4 and from 1e16 on ("1e-05", "1e+16");
// "NaN", "Infinity", "-Infinity" for the non-finite values.
std::string format_real(double value);

// The text of every JSON file the backend writes: two-space indent, one
// member or element per line, "{}"/"[]" when empty, key order kept, UTF-8
// written as is, no final newline. Throws std::invalid_argument on text that
// is not valid UTF-8. With `ascii_only` strings take the log line's form
// instead: \uxxxx from U+007F on (surrogate pairs above U+FFFF), bytes that
// are not valid UTF-8 as U+FFFD.
std::string json_file_text(const Json& value, bool ascii_only = false);

// One activity-log line (without its line feed): ", " and ": " separators,
// printable ASCII only (\uxxxx, surrogate pairs above U+FFFF). Bytes that
// are not valid UTF-8 are written as U+FFFD.
std::string json_log_text(const Json& value);

// The deepest nesting of lists and objects that parse_json accepts: the
// top-level list or object is level 1.
inline constexpr size_t MAX_JSON_DEPTH = 256;

// Parses JSON text; throws nlohmann::json::parse_error on text that is not
// valid JSON, not valid UTF-8 or nested deeper than MAX_JSON_DEPTH, and
// nlohmann::json::out_of_range for a number beyond a double. The messages
// give the kind of fault and its line and column, never the text itself.
Json parse_json(const std::string& text);

}  // namespace velatone
