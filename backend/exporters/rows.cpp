/*
 * Turns a session record into the pieces the writers lay out: timed rows, silence dividers, the
 * date line and the summary. Nothing is kept between calls, so the functions can run in any order.
 * Required fields are read with lookups that throw, while optional ones go through present, which
 * treats null, false, zero and empty values alike as absent. Seconds pass check_seconds before
 * they become integers, and the date passes parse_iso before it is printed.
 */
#include "exporters/rows.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/clock.h"
#include "common/rounding.h"
#include "common/text.h"

namespace velatone::exporters::detail {
namespace {

// Floor division and its remainder, so that a value below zero still reads
// as a proper clock text instead of mixing signs.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Takes the sign of b: -5 and 60 give the quotient -1 and the remainder 55, so ts(-5) reads
// "-1:55".
long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

std::string two_digits(long long n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", n);
  return buf;
}

struct DateTime {
  int year, month, day, hour, minute;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Reads `n` decimal digits at `pos`; false when they are not all digits.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Input that is too short ends here, so callers may ask for digits past the end of s. After a
  // failure out can hold part of a number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// An ISO 8601 local date and time: YYYY-MM-DD, "T" or a blank, HH:MM,
// optional :SS, an optional fraction and an optional zone (ignored: the
// time is shown as stored).
DateTime parse_iso(std::string_view s) {
  auto fail = [&]() -> DateTime {
    throw std::invalid_argument("created is not an ISO date and time: '" + std::string(s) + "'");
  };
  DateTime t{};
  int second = 0;
  // The size test comes right after the year, before s[4] to s[13] are indexed directly. Sixteen
  // characters reach the end of HH:MM, so seconds or a zone can start only at index 16.
  if (!digits(s, 0, 4, t.year) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
      !digits(s, 8, 2, t.day) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, t.hour) || s[13] != ':' ||
      !digits(s, 14, 2, t.minute))
    return fail();
  size_t pos = 16;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, second)) return fail();
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      size_t start = ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == start) return fail();
    }
  }
  // The zone has to be well formed although it never shifts the time: "Z", "+05", "+0530" and
  // "+05:30" pass, and text after a complete zone fails.
  if (pos < s.size()) {
    int zh = 0, zm = 0;
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if ((s[pos] == '+' || s[pos] == '-') && digits(s, pos + 1, 2, zh)) {
      pos += 3;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && (!digits(s, pos, 2, zm) || pos + 2 != s.size())) return fail();
      pos = s.size();
      if (zh > 23 || zm > 59) return fail();
    } else {
      return fail();
    }
  }
  // The month is tested before days_in, which indexes its table by month - 1; the short circuit
  // keeps 0 or 13 from reaching it.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || second > 59)
    return fail();
  return t;
}

}  // namespace

bool present(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A value of false or 0 under key gives an empty text, but 5 throws, because present lets it
// through to the string conversion.
std::string optional_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !present(*it)) return {};
  return it->get<std::string>();
}

// Has to run before a cast to long long, which is undefined for NaN or a value out of range. NaN
// needs the isfinite test, since it compares false with any limit.
void check_seconds(double sec, const char* what) {
  if (!std::isfinite(sec) || std::fabs(sec) > MAX_SECONDS)
    throw std::invalid_argument(std::string(what) + " is not a number of seconds within 9e15 either side of zero");
}

std::string ts(double sec) {
  check_seconds(sec, "time");
  long long s = static_cast<long long>(std::trunc(sec));
  // For 3725.9, s is 3725: 1 hour, 125 seconds over for 2 minutes, and 5 seconds, so "1:02:05".
  // Negative times keep the minutes form, however large: -4000 reads "-67:20".
  if (s >= 3600) return std::to_string(floor_div(s, 3600)) + ":" + two_digits(floor_div(floor_mod(s, 3600), 60)) + ":" + two_digits(floor_mod(s, 60));
  return std::to_string(floor_div(s, 60)) + ":" + two_digits(floor_mod(s, 60));
}

std::string silence(double sec) {
  check_seconds(sec, "pause");
  // Rounding comes before the split into hours, so 3570 s (59.5 min) becomes 60 and reads "1 h 0
  // min", not "60 min".
  long long minutes = static_cast<long long>(round_whole(sec / 60.0));
  long long h = floor_div(minutes, 60), m = floor_mod(minutes, 60);
  if (h != 0) return "\u2014 " + std::to_string(h) + " h " + std::to_string(m) + " min of silence \u2014";
  return "\u2014 " + std::to_string(m) + " min of silence \u2014";
}

std::vector<ExportRow> rows(const Json& session) {
  const Json& names = session.at("speakers");
  if (!names.is_object()) throw std::invalid_argument("speakers is not a map of names");
  const Json& segments = session.at("segments");
  if (!segments.is_array()) throw std::invalid_argument("segments is not a list");
  auto off = session.find("offset");
  double offset = off != session.end() && present(*off) ? off->get<double>() : 0.0;

  std::vector<ExportRow> out;
  out.reserve(segments.size() + segments.size() / 8);
  std::optional<double> previous_end;
  for (const Json& seg : segments) {
    double start = seg.at("start").get<double>();
    double end = seg.at("end").get<double>();
    const std::string& id = seg.at("speaker").get_ref<const std::string&>();
    const std::string& text = seg.at("text").get_ref<const std::string&>();
    // The pause is taken from the stored times, as the offset would cancel out. The first segment
    // has no previous end and gets no divider; a gap of exactly 60 s gets none either, while 90 s
    // gives "2 min".
    if (previous_end && start - *previous_end > SILENCE_GAP) out.push_back({std::nullopt, std::nullopt, silence(start - *previous_end)});
    auto name = names.find(id);
    // A speaker id without an entry in the map is shown as it is; an entry that is not text
    // throws.
    out.push_back({ts(start + offset), name != names.end() ? name->get<std::string>() : id, text});
    previous_end = end;
  }
  return out;
}

std::string subtitle(const Json& session) {
  DateTime t = parse_iso(session.at("created").get_ref<const std::string&>());
  char buf[32];
  std::snprintf(buf, sizeof buf, " %02d, %04d ", t.day, t.year);
  return month_name(t.month) + std::string(buf) + clock_12h(t.hour, t.minute);
}

std::string summary(const Json& session) {
  auto it = session.find("summary");
  if (it == session.end() || !present(*it)) return {};
  if (!it->is_object()) throw std::invalid_argument("summary is not an object");
  return text::strip(optional_text(*it, "text"));
}

std::vector<std::string> summary_lines(std::string_view summary) {
  std::vector<std::string> out;
  size_t from = 0;
  // The last line needs no line feed: to becomes the size, and from then passes it and ends the
  // loop.
  while (from <= summary.size()) {
    size_t to = summary.find('\n', from);
    if (to == std::string_view::npos) to = summary.size();
    std::string line = text::strip(summary.substr(from, to - from));
    if (!line.empty()) out.push_back(std::move(line));
    from = to + 1;
  }
  return out;
}

}  // namespace velatone::exporters::detail
