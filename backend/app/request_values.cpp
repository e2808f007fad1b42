/*
 * Turns text and JSON from requests into checked values: whole and decimal numbers, segment times,
 * byte ranges, HTTP dates and entity tags. Malformed numbers and dates give an empty optional, a
 * range header that cannot be used falls back to the whole file, and a segment time out of bounds
 * throws. The functions keep no state between calls and share small helpers that trim blanks and
 * test digits by character value, independent of the locale.
 */
#include "app/request_values.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include "common/clock.h"

namespace velatone::app {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 rounds negative years down, so year -1
  // falls in era -1 and not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives 0 and 1 April gives (153 + 2) / 5 = 31. The -3
  // wraps as unsigned and the sum wraps back.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era 4 gives
  // 584388 and doe is 135080, which together leave 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

void check_session_edit(const Json& body) {
  auto segments = body.find("segments");
  // Only numeric times are judged here; missing or differently typed values pass through without
  // an error.
  if (segments == body.end() || !segments->is_array()) return;
  for (size_t i = 0; i < segments->size(); ++i) {
    const Json& line = (*segments)[i];
    if (!line.is_object()) continue;
    for (const char* key : {"start", "end"}) {
      auto t = line.find(key);
      if (t == line.end() || !t->is_number()) continue;
      const double v = t->get<double>();
      // NaN compares false with any limit, so it needs the isfinite test. The message counts lines
      // from 1.
      if (!std::isfinite(v) || std::fabs(v) > MAX_SEGMENT_SECONDS)
        throw std::invalid_argument("line " + std::to_string(i + 1) + " has a " + key +
                                    " time that is no number of seconds within " + format_real(MAX_SEGMENT_SECONDS));
    }
  }
}

std::optional<long long> parse_whole(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!digit(c)) return std::nullopt;
  // The magnitude is read unsigned because that of INT64_MIN is one more than INT64_MAX and would
  // not fit a signed value.
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!negative && v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  if (negative && v > static_cast<unsigned long long>(INT64_MAX) + 1) return std::nullopt;
  // Unsigned subtraction wraps instead of overflowing: a magnitude of 9223372036854775808 becomes
  // INT64_MIN.
  return negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = trimmed(text);
  // sign? digits* ("." digits*)? with at least one digit, then an optional exponent.
  size_t i = 0, n = s.size();
  // The form is checked by hand first because from_chars would also accept "inf" and "nan".
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa_digits = 0;
  while (i < n && digit(s[i])) ++i, ++mantissa_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && digit(s[i])) ++i, ++mantissa_digits;
  }
  // ".5" and "5." pass, while "." or a sign alone does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < n && digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  std::string_view body = s;
  // from_chars accepts a leading minus but not a plus.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  // "1e999" gives none instead of infinity.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return v;
}

bool in_calendar(double seconds) {
  if (!std::isfinite(seconds)) return false;
  // Local time can differ from UTC by under a day; keep a day inside the range.
  constexpr double FIRST = -62135596800.0 + 86400;  // 0001-01-01
  constexpr double LAST = 253402300799.0 - 86400;   // 9999-12-31T23:59:59
  return seconds >= FIRST && seconds <= LAST;
}

RangeAnswer answer_range(std::string_view header, uint64_t size) {
  RangeAnswer whole_file;
  std::string_view s = trimmed(header);
  if (s.substr(0, 6) != "bytes=") return whole_file;
  s.remove_prefix(6);
  if (s.find(',') != std::string_view::npos) return whole_file;  // several ranges: the whole file
  s = trimmed(s);
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return whole_file;
  std::string_view a = trimmed(s.substr(0, dash)), b = trimmed(s.substr(dash + 1));
  auto number = [](std::string_view t) -> std::optional<uint64_t> {
    if (t.empty()) return std::nullopt;
    for (char c : t)
      if (!digit(c)) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // A number too large for 64 bits is held at the maximum, so a huge end is cut to the file's
    // end and a huge start is unsatisfiable.
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    if (ec != std::errc()) return std::nullopt;
    return v;
  };
  RangeAnswer r;
  if (a.empty()) {  // suffix: the last n bytes
    auto n = number(b);
    if (!n) return whole_file;
    if (*n == 0 || size == 0) return RangeAnswer{RangeAnswer::unsatisfiable, {}};
    r.kind = RangeAnswer::partial;
    // For size 1000, "-200" gives bytes 800 to 999. A suffix as long as the file or longer starts
    // at 0, which keeps the subtraction from wrapping.
    r.range.first = *n >= size ? 0 : size - *n;
    r.range.last = size - 1;
    return r;
  }
  auto first = number(a);
  if (!first) return whole_file;
  std::optional<uint64_t> last;
  if (!b.empty()) {
    last = number(b);
    // An end before the start makes the header invalid, which is answered with the whole file and
    // not as unsatisfiable.
    if (!last || *last < *first) return whole_file;
  }
  // Also catches an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return RangeAnswer{RangeAnswer::unsatisfiable, {}};
  r.kind = RangeAnswer::partial;
  r.range.first = *first;
  // For size 1000, "500-" ends at 999, "0-4999" is cut to 999 and "0-99" ends at 99.
  r.range.last = last && *last < size - 1 ? *last : size - 1;
  return r;
}

std::string http_date(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm g {};
  gmtime_r(&t, &g);
  char buf[64];
  // Day and month names come from the tables because HTTP dates are in English whatever the
  // locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[g.tm_wday], g.tm_mday, MONTHS[g.tm_mon],
                g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  // The preferred form only: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string_view s = trimmed(text);
  // The fixed length of 29 makes every index used below valid.
  if (s.size() != 29 || s[3] != ',' || s.substr(26) != "GMT") return std::nullopt;
  auto two = [&](size_t at) -> int {
    if (!digit(s[at]) || !digit(s[at + 1])) return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  };
  int day = two(5), hh = two(17), mm = two(20), ss = two(23);
  int y1 = two(12), y2 = two(14);
  // two() answers -1 for anything but two digits, which these lower bounds refuse. Second 60 is
  // let through for a leap second.
  if (day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60 || y1 < 0 || y2 < 0)
    return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == MONTHS[i]) month = i + 1;
  if (!month || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':' ||
      s[25] != ' ')
    return std::nullopt;
  int64_t days = days_from_civil(y1 * 100 + y2, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The example date is day 9075, so 784080000 + 31777 = 784111777.
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

namespace {

// Whether `test` holds for one of the entity tags of a header's list.
template <class Test>
bool any_listed(std::string_view list, Test test) {
  size_t start = 0;
  // The bound includes the end of the list so that the empty item after a trailing comma is tested
  // too.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (test(trimmed(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))))
      return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// Compares weakly, as If-None-Match asks: a W/ prefix is dropped from both sides, so W/"a" matches
// "a".
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  std::string_view s = trimmed(if_none_match);
  if (s == "*") return true;
  auto strip_weak = [](std::string_view t) {
    t = trimmed(t);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  std::string_view want = strip_weak(etag);
  return any_listed(s, [&](std::string_view item) { return strip_weak(item) == want; });
}

bool if_match_well_formed(std::string_view if_match) {
  std::string_view s = trimmed(if_match);
  if (s == "*") return true;
  if (s.empty()) return false;
  bool all = true;
  int tags = 0;
  // The walk is used only to visit the items; its answer is ignored and the outcome is kept in
  // `all` and `tags`.
  any_listed(s, [&](std::string_view item) {
    if (item.empty()) return false;  // empty list items are allowed and ignored
    ++tags;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    // A quoted text of visible characters other than the quote itself.
    bool tag = item.size() >= 2 && item.front() == '"' && item.back() == '"';
    for (size_t i = 1; tag && i + 1 < item.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(item[i]);
      tag = c == 0x21 || (c >= 0x23 && c != 0x7f);
    }
    all = all && tag;
    return !all;  // stop at the first item that is no tag
  });
  // A list of nothing but commas has no tag and is refused.
  return all && tags > 0;
}

bool if_match_holds(std::string_view if_match, std::string_view etag) {
  std::string_view s = trimmed(if_match);
  if (s == "*") return true;
  // If-Match compares strongly, so a weak tag of the resource matches no listed item. A weak item
  // in the list cannot equal a strong `etag` either.
  if (etag.substr(0, 2) == "W/") return false;
  return any_listed(s, [&](std::string_view item) { return item == etag; });
}

}  // namespace velatone::app
