// Progress records: what a waiting or running job shows the page. They live
// in memory only, from the moment a job is queued until it ends.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace velatone::engine {

// A percentage as the reporter gave it: a whole number is kept whole, a
// real one is kept to one decimal.
struct Percent {
  template <std::integral T>
  Percent(T v) : value(static_cast<double>(v)), whole(static_cast<long long>(v)) {}
  Percent(double v) : value(v) {}

  double value;
  std::optional<long long> whole;  // set when given as a whole number
};

// What a job reports; every member is optional.
struct Report {
  std::optional<std::string> stage = std::nullopt;  // a new stage (clears pct and eta)
  std::optional<Percent> pct = std::nullopt;        // per cent of the stage
  std::optional<double> eta = std::nullopt;         // seconds left, kept as a whole number
  std::optional<std::string> log = std::nullopt;    // a progress line; an empty text adds none
  // The line as the activity log gets it, when that copy must differ (a
  // line that names a person carries the speaker id there instead).
  std::optional<std::string> log_copy = std::nullopt;
};

// The session's record as the page reads it: stage, pct, eta, log, started,
// then queued_ahead (1 = next to run, 0 = not waiting) and elapsed (whole
// seconds), and `error` (the same text as the stage) after a failure the
// page shows, or, while the session's save waits for free space, `held`
// (why) and `tries` (the saves tried since). Null Json when the session has
// no record.
Json get_progress(const std::string& sid);

// What a job runs at a given moment, for the verdict on a job process that
// ends abnormally: a model's library (`name` names it as the session's
// message does: "The speech model FILE"), the closing save, or its own code.
struct JobActivity {
  enum Kind { own, model, save };
  Kind kind = own;
  std::string name;
};

// Marks `what` as running for the mark's lifetime, then the activity it
// replaced again; each change goes to the forwarding's `activity`
// (detail::forward_progress). For the job's thread.
class RunningMark {
 public:
  explicit RunningMark(JobActivity what);
  ~RunningMark();
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  JobActivity previous_;
};

// A mark for a model's library: RunningMark({JobActivity::model, model}).
inline JobActivity running_model(std::string name) { return {JobActivity::model, std::move(name)}; }

namespace detail {

// Creates the session's record ("Waiting") when it has none, then applies
// `r`; logs "stage" for a stage and "progress" for a line. Any thread.
// Throws std::invalid_argument when eta is not finite.
void report(const std::string& sid, const Report& r = {});

// Where a job process's reports go instead of its own table: the backend
// that started it applies them to its table, and hears what the job runs.
// Empty members restore the table (and activities go nowhere).
struct ProgressForwarding {
  std::function<void(const std::string& sid, const Report& r)> report;
  std::function<void(const std::string& sid, const std::string& message)> fail;
  std::function<void(const JobActivity& now)> activity;
};
void forward_progress(ProgressForwarding to);


// Removes the session's record, if any.
void drop_progress(const std::string& sid);

// Turns the session's record (made when it has none) into a failure:
// `message` becomes its stage and its `error`. A later stage or a fresh
// record clears it.
void fail_progress(const std::string& sid, const std::string& message);

// Turns the session's record (made when it has none) into a hold: the
// job's record with its log and start kept, stage HELD_STAGE (pct and eta
// cleared), `line` added to its log and `message` in `held`, with no tries
// yet. A later stage or a fresh record clears it.
void hold_progress(const std::string& sid, const std::string& message, const std::string& line);
inline constexpr const char* HELD_STAGE = "Waiting for free space";

// Sets the tries of the session's hold; nothing when it holds none.
void count_held_tries(const std::string& sid, int tries);

// Removes the session's record at the end of its job, unless it shows a
// failure or a hold: that one stays until the session is queued again.
void end_progress(const std::string& sid);

}  // namespace detail
}  // namespace velatone::engine
