// The activity log's account of refused connections: at most one
// "request_refused" line per reason a minute, carrying the number of
// refusals of that reason since its previous line, so that another local
// user who opens connections by the thousand cannot push the other lines
// out of the rotated log files. Counts kept back are written once their
// reason's minute is over (flush_due, called every second by the server)
// and when the process ends (flush_all), without waiting for a later
// refusal.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // Takes the counts kept back whose reason's minute is over (all of them
  // when `all`): each reason with its count, which restarts its minute.
  std::vector<std::pair<std::string, long long>> take_due(bool all = false);

  // Counts one refusal and writes "request_refused" (level "warn", `reason`,
  // `count`) when a line is due. Any thread; never throws.
  void refused(const std::string& reason);
  // Writes the lines of take_due. Any thread; never throws.
  void flush_due() noexcept { write(false); }
  void flush_all() noexcept { write(true); }

 private:
  void write(bool all) noexcept;

  struct Reason {
    std::optional<Clock::time_point> last_line;
    long long pending = 0;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Reason> reasons_;
};

}  // namespace velatone::app
