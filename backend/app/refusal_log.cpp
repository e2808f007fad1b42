/*
 * Counts refusals per reason under a mutex and hands back the counts that are due. Log lines are
 * written after the lock is released, so slow logging does not hold up threads that are counting.
 */
#include "app/refusal_log.h"

#include "diagnostics/activity_log.h"

namespace velatone::app {

RefusalLog::RefusalLog(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::optional<long long> RefusalLog::count(const std::string& reason) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  Reason& r = reasons_[reason];
  ++r.pending;
  // Refusals at 0, 10 and 61 seconds answer 1, none and 2: the one kept back is carried by the
  // next line.
  if (r.last_line && now - *r.last_line < kInterval) return std::nullopt;
  r.last_line = now;
  long long n = r.pending;
  r.pending = 0;
  return n;
}

std::vector<std::pair<std::string, long long>> RefusalLog::take_due(bool all) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, long long>> due;
  for (auto& [reason, r] : reasons_) {
    // A reason with nothing pending is skipped, so no line carries a count of zero and its
    // interval is not restarted.
    if (r.pending == 0 || (!all && r.last_line && now - *r.last_line < kInterval)) continue;
    due.emplace_back(reason, r.pending);
    r.pending = 0;
    r.last_line = now;
  }
  return due;
}

namespace {

void write_line(const std::string& reason, long long count) {
  diagnostics::log("request_refused", Json{{"level", "warn"}, {"reason", reason}, {"count", count}});
}

}  // namespace

void RefusalLog::refused(const std::string& reason) {
  try {
    if (auto n = count(reason)) write_line(reason, *n);
  } catch (...) {
  }
}

void RefusalLog::write(bool all) noexcept {
  try {
    for (const auto& [reason, n] : take_due(all)) write_line(reason, n);
  } catch (...) {
  }
}

}  // namespace velatone::app
