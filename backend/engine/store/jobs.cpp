/*
 * Runs queued sessions one at a time on a worker thread, while a second thread, the saver, looks
 * after sessions whose outcome found no room on the disk. process_async queues an id with its
 * options, and the worker hands both to the installed job. A NoRoomForOutcome thrown by the job
 * moves the session to awaiting_space, where the saver later writes the kept outcome or queues the
 * session again. queue_lock guards the queue, options and holds, and is not held while a job or a
 * save runs.
 */
#include "engine/store/jobs.h"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "common/files.h"

#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/store/state.h"

namespace velatone::engine {

namespace {

// The process group of the running job; 0 when there is none.
std::atomic<int> job_group{0};
// Tells the job, through worker_stopping, that its process was ended on purpose.
std::atomic<bool> ending{false};

void end_job_process() noexcept {
  const int group = job_group.load();
  // A negative number signals the whole group, so the job's own children end too. Without the
  // test, a group of 0 would signal this process's own group.
  if (group > 0) kill(-group, SIGKILL);
}

// What the run again of a held session that kept no outcome needs on its
// disk to save one: a margin, room for the record's new copy beside the old
// one, and for the transcript of its audio (generously counted: a meeting's
// transcript takes far less).
constexpr uint64_t ROOM_MARGIN = 1 << 20;
constexpr uint64_t ROOM_PER_AUDIO_SECOND = 200;
// An hour of audio is 115,200,000 bytes, which gives 3600 seconds and so 720,000 bytes of room for
// its transcript.
constexpr uint64_t AUDIO_BYTES_PER_SECOND = 32000;

bool room_for_outcome(const std::string& sid) {
  const fs::path dir = session_dir(sid);
  struct statvfs st {};
  // When the free space cannot be read the session stays held and is looked at again next round.
  if (statvfs(dir.c_str(), &st) != 0) return false;
  std::error_code ec;
  const uintmax_t record = fs::file_size(dir / "session.json", ec);
  const uintmax_t audio = fs::file_size(dir / "audio.wav", ec);
  // A file whose size cannot be read counts as 0, so the margin alone is then asked for it. With a
  // 50,000 byte record and an hour of audio the need is 1,048,576 + 50,000 + 720,000 = 1,818,576
  // bytes.
  const uint64_t need = ROOM_MARGIN + (record == static_cast<uintmax_t>(-1) ? 0 : record) +
                        (audio == static_cast<uintmax_t>(-1) ? 0 : audio / AUDIO_BYTES_PER_SECOND * ROOM_PER_AUDIO_SECOND);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize) >= need;
}

// Runs `step`; what it throws ends nothing (the worker goes on).
template <class Step>
void quietly(Step step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Ends the session's hold, if it still has one, with its progress record.
// True when it had one.
bool let_go(State& s, const std::string& sid) {
  std::lock_guard lock(s.queue_lock);
  // Without a hold the progress record belongs to the newly queued run and must not be dropped.
  if (!s.awaiting_space.erase(sid)) return false;  // queued meanwhile
  detail::drop_progress(sid);
  return true;
}

// One try of a held session: its kept outcome saved, or, without one, the
// session queued again once there is room for its job's. Called without the
// queue lock.
void try_held(State& s, const std::string& sid) {
  HeldSave held;
  {
    std::lock_guard lock(s.queue_lock);
    auto it = s.awaiting_space.find(sid);
    if (it == s.awaiting_space.end()) return;
    // Works on a copy, since the entry can be erased by process_async as soon as the lock is free.
    held = it->second;
  }
  auto gone = [&] {
    std::error_code ec;
    // Only a clear answer counts as gone. If the disk cannot be read, the hold and its outcome are
    // kept.
    return !fs::exists(session_dir(sid), ec) && !ec;
  };
  if (gone()) {
    let_go(s, sid);
    return;
  }
  if (held.outcome.is_null()) {
    if (!room_for_outcome(sid)) return;
    {
      std::lock_guard lock(s.queue_lock);
      // Whoever erases the hold carries on. If process_async got there first, the session is
      // queued already, and queuing it here would replace the newer options with the old ones.
      if (!s.awaiting_space.erase(sid)) return;
    }
    try {
      // Called outside the block above because process_async takes queue_lock itself.
      process_async(sid, held.options);
    } catch (...) {
      // The session is now neither held nor queued, so its waiting message goes as well.
      detail::drop_progress(sid);
    }
    return;
  }

  const int attempt = held.tries + 1;
  {
    std::lock_guard lock(s.queue_lock);
    auto it = s.awaiting_space.find(sid);
    if (it == s.awaiting_space.end()) return;
    // Counted in the map entry, not only in the copy, and before the save, so that a failed try
    // counts too.
    it->second.tries = attempt;
    detail::count_held_tries(sid, attempt);
  }
  // Tells a saved outcome from a record that was left alone. It is set before update has finished,
  // but a failed save throws and never reaches the test below.
  bool written = false;
  try {
    // Only the outcome's keys, onto the record as it is now: edits made
    // meanwhile stay. A record that is no longer waiting for it is left.
    update(sid, [&](Json& record) {
      auto status = record.find("status");
      if (status == record.end() || *status != "processing") return false;
      for (auto it = held.outcome.begin(); it != held.outcome.end(); ++it) record[it.key()] = it.value();
      written = true;
      return true;
    });
  } catch (...) {
    // A session deleted during the save needs no further try. After any other failure the hold
    // stays for the next round.
    if (gone()) {
      let_go(s, sid);
      return;
    }
    detail::diag("save_retry", {{"level", "warn"},
                                {"sid", sid},
                                {"try", attempt},
                                {"error", diagnostics::describe(std::current_exception())}});
    return;
  }
  if (written) {
    detail::diag("save_done", {{"sid", sid},
                               {"status", held.outcome.value("status", Json())},
                               {"tries", attempt},
                               {"held_seconds", whole_seconds(std::chrono::steady_clock::now() - held.since)}});
    // The job ends with these steps, as it would have after its own save.
    if (held.then) {
      try {
        held.then();
      } catch (...) {
        detail::diag("worker_failed", std::current_exception(), {{"sid", sid}});
      }
    }
  }
  // Also reached when the record was no longer "processing": the kept outcome is then given up.
  let_go(s, sid);
}

// The thread of held saves: every held session is tried once a period,
// a whole period after the last round ended, however often space comes
// and goes meanwhile.
void saver(State& s) {
  // The lock is held throughout, except while waiting and during a round of tries.
  std::unique_lock lock(s.queue_lock);
  for (;;) {
    if (s.stopping) return;
    if (s.awaiting_space.empty()) {
      // No condition is needed here: after any wake the loop starts over and tests stopping, the
      // holds and the time again.
      s.space_wake.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < s.next_space_check) {
      s.space_wake.wait_until(lock, s.next_space_check);
      continue;
    }
    std::vector<std::string> held;
    // The ids are copied because the tries erase entries from the map and run without the lock.
    for (const auto& entry : s.awaiting_space) held.push_back(entry.first);
    lock.unlock();
    for (const std::string& sid : held) quietly([&] { try_held(s, sid); });  // tried again next round
    lock.lock();
    s.next_space_check = std::chrono::steady_clock::now() + s.space_check;
  }
}

void worker(State& s) {
  for (;;) {
    std::string sid;
    Json options = Json::object();
    ProcessJob job;
    {
      std::unique_lock lock(s.queue_lock);
      // Stopping wins over a filled queue: the sessions still in it are not started.
      s.queue_ready.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      if (s.stopping) return;
      sid = std::move(s.queue.front());
      s.queue.pop_front();
      // The options leave the map with the id, so a process_async call during the run queues a
      // second run with options of its own.
      if (auto it = s.jobs.find(sid); it != s.jobs.end()) {
        options = std::move(it->second);
        s.jobs.erase(it);
      }
      job = s.process_job;
    }
    try {
      std::error_code ec;
      // A session deleted while it waited is passed over without an error.
      if (fs::exists(session_dir(sid), ec) && job) job(sid, options);
    } catch (const NoRoomForOutcome& held) {
      // Room ran out only for the outcome, so this is a hold and not a failed job.
      quietly([&] { wait_for_space(sid, options, held.outcome(), held.then()); });
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      quietly([&] { detail::diag("worker_failed", failure, {{"sid", sid}}); });
    }
    quietly([&] { detail::end_progress(sid); });
  }
}

}  // namespace

void set_process_job(ProcessJob job) {
  State& s = state();
  std::lock_guard lock(s.queue_lock);
  s.process_job = std::move(job);
}

NoRoomForOutcome::NoRoomForOutcome(Json outcome, std::function<void()> then)
    : std::runtime_error(no_room_message(!outcome.is_null())), outcome_(std::move(outcome)), then_(std::move(then)) {}

std::string no_room_message(bool kept) {
  return "Could not save the transcript: there is no free space left in " + env().data.string() +
         ". Free some space on that disk: " +
         (kept ? "the transcript is saved as soon as there is room." : "the session is transcribed again as soon as there is room.");
}

// A null outcome means nothing was kept and the session must be transcribed again; anything else
// is saved as it is once there is room.
void wait_for_space(const std::string& sid, const Json& options, Json outcome, std::function<void()> then) {
  State& s = state();
  const bool kept = !outcome.is_null();
  // Read before outcome is moved into the hold, for the log entry at the end.
  const Json status = kept && outcome.is_object() ? outcome.value("status", Json()) : Json();
  long long every = 0;
  {
    std::lock_guard lock(s.queue_lock);
    // A newer run is waiting and will produce its own outcome, so this one is dropped.
    if (std::find(s.queue.begin(), s.queue.end(), sid) != s.queue.end()) return;  // runs again anyway
    every = std::chrono::duration_cast<std::chrono::seconds>(s.space_check).count();
    // Tried a whole period after the last round found no room.
    const auto now = std::chrono::steady_clock::now();
    // Only the first hold starts a period. Later ones join the round already due, so a stream of
    // new holds cannot keep putting it off.
    if (s.awaiting_space.empty()) s.next_space_check = now + s.space_check;
    HeldSave& held = s.awaiting_space[sid];
    // Replaces an earlier hold of the same session and starts its tries again from 0.
    held = {options, std::move(outcome), std::move(then), no_room_message(kept), 0, now};
    detail::hold_progress(sid, held.message,
                          kept ? "No free space to save the transcript; trying again every " + std::to_string(every) + " s"
                               : "No free space to save the transcript; it is transcribed again once there is room");
  }
  // With no holds the saver sleeps without a time limit, so it must be woken to see this one.
  s.space_wake.notify_all();
  detail::diag("save_held",
               {{"level", "warn"}, {"sid", sid}, {"status", status}, {"kept", kept}, {"retry_seconds", every}});
}

std::optional<std::string> held_for_space(const std::string& sid) {
  State& s = state();
  std::lock_guard lock(s.queue_lock);
  auto it = s.awaiting_space.find(sid);
  return it == s.awaiting_space.end() ? std::nullopt : std::optional<std::string>(it->second.message);
}

void process_async(const std::string& sid, const Json& options) {
  if (!valid_session_id(sid)) throw SessionNotFound(sid);
  if (!options.is_object()) throw std::invalid_argument("job options must be a JSON object");
  State& s = state();
  std::lock_guard lock(s.queue_lock);
  // A new run replaces a held outcome. try_held notices the missing entry and stops.
  s.awaiting_space.erase(sid);
  s.jobs[sid] = options;
  // A queued session keeps its place and takes the latest options: with A and B waiting, a second
  // call for A changes what A runs with, not the order.
  if (std::find(s.queue.begin(), s.queue.end(), sid) != s.queue.end()) return;
  // The old run's progress goes before the new "Waiting" entry is reported, or the drop would
  // remove that too.
  detail::drop_progress(sid);
  detail::report(sid, {.stage = "Waiting", .log = "Queued"});
  s.queue.push_back(sid);
  s.queue_ready.notify_one();
}

void resume_unfinished() {
  Json sessions = list_sessions();
  auto created = [](const Json& summary) {
    const Json& c = summary.at("created");
    return c.is_string() ? c.get<std::string>() : std::string();
  };
  std::vector<Json> oldest_first(sessions.begin(), sessions.end());
  // Compared as text; sessions without a creation text come first, and equal ones keep their
  // listed order.
  std::stable_sort(oldest_first.begin(), oldest_first.end(),
                   [&](const Json& a, const Json& b) { return created(a) < created(b); });
  for (const Json& summary : oldest_first) {
    const Json& id = summary.at("id");
    // process_async throws on an invalid id, which would leave the sessions after it unqueued.
    if (summary.at("status") != "processing" || !id.is_string() || !valid_session_id(id.get<std::string>()))
      continue;
    process_async(id.get<std::string>());
  }
}

void note_ending() noexcept {
  // Set before the kill, so whoever sees the job process die already finds worker_stopping true.
  ending.store(true);
  end_job_process();
}

namespace detail {

void start_worker() {
  State& s = state();
  if (const char* every = std::getenv(SPACE_CHECK_VARIABLE); every && *every) {
    char* end = nullptr;
    const long seconds = std::strtol(every, &end, 10);
    // Takes only a whole positive number: "30" sets 30 seconds, while "30s", "0" and "-5" leave
    // the period as it was. This is done before the threads start, as they read it.
    if (*end == '\0' && seconds > 0) s.space_check = std::chrono::seconds(seconds);
  }
  s.worker = std::thread([&s] { diagnostics::guard_thread("worker", [&s] { worker(s); }); });
  s.saver = std::thread([&s] { diagnostics::guard_thread("held_saves", [&s] { saver(s); }); });
}

void stop_worker() {
  State& s = state();
  {
    std::lock_guard lock(s.queue_lock);
    // Set under the lock, so that no thread can test it, miss the wake below and then sleep on.
    s.stopping = true;
    ending.store(true);
  }
  s.queue_ready.notify_all();
  s.space_wake.notify_all();
  // Ends the running job's process, so the join need not wait for a whole transcription.
  end_job_process();
  if (s.worker.joinable()) s.worker.join();
  if (s.saver.joinable()) s.saver.join();
  // Cleared only after both threads have ended, since a job may ask worker_stopping until then.
  ending.store(false);
}

void set_job_process_group(int group) noexcept { job_group.store(group); }

bool worker_stopping() noexcept { return ending.load(); }

void unavailable_job(const std::string& sid, const Json&) {
  Json record = load(sid);
  // Leaving "processing" also keeps resume_unfinished from queuing the session again.
  record["status"] = "error";
  record["error"] = "Transcription is not available in this version yet.";
  save(sid, record);
}

}  // namespace detail
}  // namespace velatone::engine
