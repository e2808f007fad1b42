// The activity log's account of refused connections: at most one
// "request_refused" line per reason a minute, carrying the number of
// refusals of that reason since its previous line, so that another local
// user who opens connections by the thousand cannot push the other lines
// out of the rotated log files.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velatone::app {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  explicit RefusalLog(std::function<Clock::time_point()> now = Clock::now);

  // Counts one refusal for `reason`. Answers the count the line written now
  // carries (this refusal and those kept back since the reason's last line),
  // or none when the reason had a line less than a minute ago.
  std::optional<long long> count(const std::string& reason);

  // Counts one refusal and writes "request_refused" (level "warn", `reason`,
  // `count`) when a line is due. Any thread; never throws.
  void refused(const std::string& reason);

 private:
  struct Reason {
    std::optional<Clock::time_point> last_line;
    long long pending = 0;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Reason> reasons_;
};

}  // namespace velatone::app
