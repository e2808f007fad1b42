// Strict readers of request texts: upload query fields, byte ranges and the
// conditional headers of file replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/store/intake.h"
#include "exporters/rows.h"

namespace velatone::app {

// A whole number in decimal: blanks around it and one sign allowed, every
// other character refused, and so is a value outside long long.
std::optional<long long> parse_whole(std::string_view text);

// A decimal number (fraction and exponent allowed, blanks around it): every
// character must belong to it; "inf", "nan" and hexadecimal are refused.
std::optional<double> parse_decimal(std::string_view text);

// True when `seconds` since the epoch, as a local time, lies in the years 1
// to 9999.
bool in_calendar(double seconds);

// The upload's fields from the query's first values (`first_value(name)`
// gives the first value of a field, none when it is absent): a value that does not
// parse gives the default; a non-finite or out-of-calendar offset or
// started counts as not given.
template <class Get>
engine::PartUpload upload_fields(Get first_value, double now);

// The bound of a transcript line's time in a session edit: half the span
// the exports show, so that a time plus a part's offset, and the pause
// between two lines, stay within it.
inline constexpr double MAX_SEGMENT_SECONDS = exporters::MAX_SECONDS / 2;

// Checks the parts of a session edit (the PUT body, an object) that would
// make every export of the session fail: a line's "start" or "end" that is
// a number must be finite and within MAX_SEGMENT_SECONDS of zero. Throws
// std::invalid_argument naming the line otherwise.
void check_session_edit(const Json& body);

// A byte range of a file of `size` bytes, resolved: [first, last].
struct ByteRange {
  uint64_t first = 0, last = 0;
};

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  ByteRange range;
};
// Only "bytes=" with one range is served as a part: "a-b" (b clamped to the
// end), "a-" and the suffix "-n". Several ranges, and a header that is no
// valid byte range set, get the whole file; a single range that starts at
// or past the end, or a suffix of 0, is unsatisfiable.
RangeAnswer answer_range(std::string_view header, uint64_t size);

// The HTTP date of `seconds` since the epoch ("Sun, 06 Nov 1994 08:49:37 GMT"),
// and its reverse (none for a text that is no such date).
std::string http_date(int64_t seconds);
std::optional<int64_t> parse_http_date(std::string_view text);

// True when an If-None-Match value ("*" or a list of entity tags, weak ones
// compared weakly) names `etag`.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// True when an If-Match value is "*" or a comma-separated list of one or more
// entity tags (each a quoted text, strong or weak); false for an empty value.
bool if_match_well_formed(std::string_view if_match);

// True when an If-Match value ("*" or a list of entity tags) names `etag`,
// compared strongly: a weak tag never matches.
bool if_match_holds(std::string_view if_match, std::string_view etag);

// ---- template

template <class Get>
engine::PartUpload upload_fields(Get first_value, double now) {
  engine::PartUpload u;
  if (auto g = first_value("group")) u.group = *g;
  if (auto p = first_value("part"))
    if (auto v = parse_whole(*p)) u.part = *v;
  std::optional<double> started;
  if (auto s = first_value("started"))
    if (auto v = parse_decimal(*s); v && in_calendar(*v)) started = *v;
  u.started = started;
  if (auto o = first_value("offset")) {
    auto v = parse_decimal(*o);
    double base = started && *started != 0 ? *started : now;
    if (v && in_calendar(base + *v)) u.offset = *v;
  }
  if (auto f = first_value("final")) u.final = *f == "1";
  if (auto r = first_value("recovered")) u.recovered = *r == "1";
  return u;
}

}  // namespace velatone::app
