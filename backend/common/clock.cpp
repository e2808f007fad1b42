/*
 * Breaks an instant into local calendar fields with localtime_r and prints such fields as
 * fixed-width text. Both ways in, a double and a time_point, first split off the whole seconds
 * rounded down, so the milliseconds left over stay at zero or above even before 1970. The text
 * functions only read the fields they are given and share no state.
 */
#include "clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace velatone {

LocalTime local_time_from_epoch(double seconds) {
  double whole = std::floor(seconds);
  time_t tt = static_cast<time_t>(whole);
  struct tm tm {};
  localtime_r(&tt, &tm);
  int ms = static_cast<int>((seconds - whole) * 1000.0);
  // Just below a whole second the subtraction can round up to 1.0: -1e-20 has the floor -1 and
  // would give 1000 ms.
  if (ms > 999) ms = 999;
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tm.tm_wday};
}

LocalTime local_time(SystemTime t) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Plain division cuts toward zero, so negative counts are shifted first: -1 ms gives (-1 - 999)
  // / 1000 = -1 second, and 999 ms remain below.
  auto secs = static_cast<time_t>(ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  int ms = static_cast<int>(ms_total - static_cast<long long>(secs) * 1000);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tm.tm_wday};
}

std::string iso_seconds(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string iso_millis(const LocalTime& t) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", t.millisecond);
  return iso_seconds(t) + buf;
}

std::string clock_text(const LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

std::string clock_12h(int hour, int minute) {
  char buf[16];
  // Hour 0 gives 12 AM and hour 12 gives 12 PM.
  std::snprintf(buf, sizeof buf, "%02d:%02d %s", hour % 12 == 0 ? 12 : hour % 12, minute, hour < 12 ? "AM" : "PM");
  return buf;
}

const char* month_name(int month) {
  static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
  return month >= 1 && month <= 12 ? names[month - 1] : "";
}

double epoch_seconds(SystemTime t) {
  using namespace std::chrono;
  return duration_cast<duration<double>>(t.time_since_epoch()).count();
}

}  // namespace velatone
