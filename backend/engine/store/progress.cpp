/*
 * Keeps the progress table in the shared state: reports from a job change a session's record, and
 * get_progress() turns it into JSON together with the session's place in the queue. When
 * forwarding is set, reports and failures go to its functions instead and the table here stays
 * untouched. A record that shows a failure or a hold outlives the end of its job. The table is
 * guarded by the progress lock, the forwarding functions and the running activity by a mutex of
 * their own.
 */
#include "engine/store/progress.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/clock.h"
#include "common/rounding.h"
#include "engine/store/engine.h"
#include "engine/store/state.h"

namespace velatone::engine {

namespace {

constexpr size_t MAX_LOG_LINES = 50;

Json view(const ProgressRecord& r) {
  Json j = Json::object();
  j["stage"] = r.stage;
  j["pct"] = r.pct ? *r.pct : Json();
  j["eta"] = r.eta ? Json(*r.eta) : Json();
  j["log"] = Json(r.log);
  j["started"] = r.started;
  return j;
}

}  // namespace

Json get_progress(const std::string& sid) {
  State& s = state();
  // Both locks are held together, queue first, so that the record and the place in the queue
  // belong to the same moment. Code that needs both must take them in this order, or two threads
  // could block each other.
  std::lock_guard queue_lock(s.queue_lock);
  std::lock_guard progress_lock(s.progress_lock);
  auto found = s.progress.find(sid);
  if (found == s.progress.end()) return Json();
  Json j = view(found->second);
  auto waiting = std::find(s.queue.begin(), s.queue.end(), sid);
  // The front of the queue gives 0 + 1 = 1, the session behind it 2, and one that is not in the
  // queue 0.
  j["queued_ahead"] = waiting == s.queue.end() ? 0 : (waiting - s.queue.begin()) + 1;
  j["elapsed"] = static_cast<long long>(std::trunc(epoch_seconds() - found->second.started));
  if (found->second.error) j["error"] = *found->second.error;
  if (found->second.held) {
    j["held"] = *found->second.held;
    j["tries"] = found->second.tries;
  }
  return j;
}

namespace detail {

namespace {

std::mutex forwarding_mutex;
ProgressForwarding forwarding;
JobActivity running;  // under forwarding_mutex

// Returns a copy, so that callers run the functions without the mutex and forward_progress() may
// replace them meanwhile.
ProgressForwarding current_forwarding() {
  std::lock_guard lock(forwarding_mutex);
  return forwarding;
}

}  // namespace

void forward_progress(ProgressForwarding to) {
  std::lock_guard lock(forwarding_mutex);
  forwarding = std::move(to);
}

}  // namespace detail

RunningMark::RunningMark(JobActivity what) {
  using namespace detail;
  std::function<void(const JobActivity&)> tell;
  {
    std::lock_guard lock(forwarding_mutex);
    // Marks nest: each remembers what it replaced, so they must end in the reverse order of their
    // making. The listener is copied here and called after the lock is released, as a slow one
    // would otherwise hold up other threads.
    previous_ = std::exchange(running, what);
    tell = forwarding.activity;
  }
  if (tell) tell(what);
}

RunningMark::~RunningMark() {
  using namespace detail;
  std::function<void(const JobActivity&)> tell;
  {
    std::lock_guard lock(forwarding_mutex);
    running = previous_;
    tell = forwarding.activity;
  }
  try {
    if (tell) tell(previous_);
  } catch (...) {
    // A parent that stopped listening ends the job process anyway.
  }
}

namespace detail {

void report(const std::string& sid, const Report& r) {
  // Checked before anything is forwarded or changed, so a refused report leaves no trace.
  if (r.eta && !std::isfinite(*r.eta)) throw std::invalid_argument("eta is not a finite number");
  if (ProgressForwarding to = current_forwarding(); to.report) {
    to.report(sid, r);
    return;
  }
  const bool has_line = r.log && !r.log->empty();
  std::string line;
  if (has_line) line = clock_text(local_time(std::chrono::system_clock::now())) + "  " + *r.log;
  State& s = state();
  {
    std::lock_guard lock(s.progress_lock);
    auto [it, made] = s.progress.try_emplace(sid);
    ProgressRecord& rec = it->second;
    if (made) rec.started = epoch_seconds();
    // The stage is applied before pct and eta: a report that carries all three clears the old
    // figures and then sets its own. A new stage also ends a failure or a hold.
    if (r.stage) {
      rec.stage = *r.stage;
      rec.pct.reset();
      rec.eta.reset();
      rec.error.reset();
      rec.held.reset();
      rec.tries = 0;
    }
    // A whole 12 stays 12, while 12.34 becomes 12.3.
    if (r.pct) rec.pct = r.pct->whole ? Json(*r.pct->whole) : Json(round_to(r.pct->value, 1));
    // 12.7 seconds become 12. The clamp keeps huge values inside the range of long long, where the
    // cast is defined.
    if (r.eta) rec.eta = static_cast<long long>(std::clamp(std::trunc(*r.eta), -9e18, 9e18));
    if (has_line) {
      rec.log.push_back(std::move(line));
      while (rec.log.size() > MAX_LOG_LINES) rec.log.pop_front();
    }
  }
  if (r.stage) diag("stage", {{"sid", sid}, {"stage", *r.stage}});
  if (has_line) diag("progress", {{"sid", sid}, {"msg", r.log_copy ? *r.log_copy : *r.log}});
}

void drop_progress(const std::string& sid) {
  State& s = state();
  std::lock_guard lock(s.progress_lock);
  s.progress.erase(sid);
}

void fail_progress(const std::string& sid, const std::string& message) {
  if (ProgressForwarding to = current_forwarding(); to.fail) {
    to.fail(sid, message);
    return;
  }
  State& s = state();
  std::lock_guard lock(s.progress_lock);
  auto [it, made] = s.progress.try_emplace(sid);
  ProgressRecord& rec = it->second;
  if (made) rec.started = epoch_seconds();
  rec.stage = message;
  rec.pct.reset();
  rec.eta.reset();
  rec.error = message;
}

// Unlike report() and fail_progress(), this does not look at the forwarding: the hold goes into
// the table of the calling process.
void hold_progress(const std::string& sid, const std::string& message, const std::string& line) {
  const std::string stamped = clock_text(local_time(std::chrono::system_clock::now())) + "  " + line;
  State& s = state();
  std::lock_guard lock(s.progress_lock);
  auto [it, made] = s.progress.try_emplace(sid);
  ProgressRecord& rec = it->second;
  if (made) rec.started = epoch_seconds();
  rec.stage = HELD_STAGE;
  rec.pct.reset();
  rec.eta.reset();
  rec.error.reset();
  rec.held = message;
  rec.tries = 0;
  rec.log.push_back(stamped);
  while (rec.log.size() > MAX_LOG_LINES) rec.log.pop_front();
}

void count_held_tries(const std::string& sid, int tries) {
  State& s = state();
  std::lock_guard lock(s.progress_lock);
  auto found = s.progress.find(sid);
  // The hold may have been cleared by a new stage since the try began; the count is then dropped.
  if (found != s.progress.end() && found->second.held) found->second.tries = tries;
}

void end_progress(const std::string& sid) {
  State& s = state();
  std::lock_guard lock(s.progress_lock);
  auto found = s.progress.find(sid);
  if (found != s.progress.end() && !found->second.error && !found->second.held) s.progress.erase(found);
}

}  // namespace detail
}  // namespace velatone::engine
