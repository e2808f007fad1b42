#include "app/refusal_log.h"

#include "diagnostics/activity_log.h"

namespace velatone::app {

RefusalLog::RefusalLog(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::optional<long long> RefusalLog::count(const std::string& reason) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  Reason& r = reasons_[reason];
  ++r.pending;
  if (r.last_line && now - *r.last_line < kInterval) return std::nullopt;
  r.last_line = now;
  long long n = r.pending;
  r.pending = 0;
  return n;
}

void RefusalLog::refused(const std::string& reason) {
  try {
    if (auto n = count(reason))
      diagnostics::log("request_refused", Json{{"level", "warn"}, {"reason", reason}, {"count", *n}});
  } catch (...) {
  }
}

}  // namespace velatone::app
