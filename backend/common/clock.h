// Local wall-clock times as text, formatted by our own code (no locale).
#pragma once

#include <chrono>
#include <string>

namespace velatone {

using SystemTime = std::chrono::system_clock::time_point;

// The parts of a local time.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  int weekday;  // 0 = Sunday
};

LocalTime local_time(SystemTime t);
LocalTime local_time_from_epoch(double seconds);

// "YYYY-MM-DDTHH:MM:SS" of the local time.
std::string iso_seconds(const LocalTime& t);
// "YYYY-MM-DDTHH:MM:SS.mmm" (milliseconds cut, not rounded).
std::string iso_millis(const LocalTime& t);
// "HH:MM:SS".
std::string clock_text(const LocalTime& t);

// "HH:MM AM" / "HH:MM PM" on a 12-hour clock (hour 0-23).
std::string clock_12h(int hour, int minute);

// English month names, January = 1.
const char* month_name(int month);

// Seconds since the epoch as a double.
double epoch_seconds(SystemTime t = std::chrono::system_clock::now());

}  // namespace velatone
