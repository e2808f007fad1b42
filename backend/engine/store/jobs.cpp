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

std::atomic<int> job_group{0};
std::atomic<bool> ending{false};

void end_job_process() noexcept {
  const int group = job_group.load();
  if (group > 0) kill(-group, SIGKILL);
}

// What a held session's outcome needs on its disk: a margin, room for the
// record's new copy beside the old one, and for the transcript of its
// audio (generously counted: a meeting's transcript takes far less).
constexpr uint64_t ROOM_MARGIN = 1 << 20;
constexpr uint64_t ROOM_PER_AUDIO_SECOND = 200;
constexpr uint64_t AUDIO_BYTES_PER_SECOND = 32000;

bool room_for_outcome(const std::string& sid) {
  const fs::path dir = session_dir(sid);
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return false;
  std::error_code ec;
  const uintmax_t record = fs::file_size(dir / "session.json", ec);
  const uintmax_t audio = fs::file_size(dir / "audio.wav", ec);
  const uint64_t need = ROOM_MARGIN + (record == static_cast<uintmax_t>(-1) ? 0 : record) +
                        (audio == static_cast<uintmax_t>(-1) ? 0 : audio / AUDIO_BYTES_PER_SECOND * ROOM_PER_AUDIO_SECOND);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize) >= need;
}

// Queues again the held sessions that have room now; lets go of those
// whose folder is gone. Called without the queue lock.
void release_held(State& s) {
  std::map<std::string, Json> held;
  {
    std::lock_guard lock(s.queue_lock);
    held = s.awaiting_space;
  }
  for (const auto& [sid, options] : held) {
    std::error_code ec;
    const bool gone = !fs::exists(session_dir(sid), ec) && !ec;
    if (!gone && !room_for_outcome(sid)) continue;
    {
      std::lock_guard lock(s.queue_lock);
      if (!s.awaiting_space.erase(sid)) continue;  // queued meanwhile
    }
    if (gone) {
      detail::drop_progress(sid);
      continue;
    }
    try {
      process_async(sid, options);
    } catch (...) {
      detail::drop_progress(sid);
    }
  }
}

// Runs `step`; what it throws ends nothing (the worker goes on).
template <class Step>
void quietly(Step step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

void worker(State& s) {
  for (;;) {
    std::string sid;
    Json options = Json::object();
    ProcessJob job;
    {
      std::unique_lock lock(s.queue_lock);
      for (;;) {
        if (s.stopping) return;
        if (!s.awaiting_space.empty() && std::chrono::steady_clock::now() >= s.next_space_check) {
          s.next_space_check = std::chrono::steady_clock::now() + s.space_check;
          lock.unlock();
          quietly([&] { release_held(s); });  // on a failure, looked for again at the next check
          lock.lock();
          continue;
        }
        if (!s.queue.empty()) break;
        if (s.awaiting_space.empty()) s.queue_ready.wait(lock);
        else s.queue_ready.wait_until(lock, s.next_space_check);
      }
      sid = std::move(s.queue.front());
      s.queue.pop_front();
      if (auto it = s.jobs.find(sid); it != s.jobs.end()) {
        options = std::move(it->second);
        s.jobs.erase(it);
      }
      job = s.process_job;
    }
    try {
      std::error_code ec;
      if (fs::exists(session_dir(sid), ec) && job) job(sid, options);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      quietly([&] { detail::diag("worker_failed", failure, {{"sid", sid}}); });
      quietly([&] {
        try {
          std::rethrow_exception(failure);
        } catch (const NoRoomForOutcome&) {
          wait_for_space(sid, options);
        }
      });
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

NoRoomForOutcome::NoRoomForOutcome() : std::runtime_error(no_room_message()) {}

std::string no_room_message() {
  return "Could not save the transcript: there is no free space left in " + env().data.string() +
         ". Free some space on that disk: the session is transcribed again as soon as there is room.";
}

void wait_for_space(const std::string& sid, const Json& options) {
  State& s = state();
  {
    std::lock_guard lock(s.queue_lock);
    if (std::find(s.queue.begin(), s.queue.end(), sid) != s.queue.end()) return;  // runs again anyway
    // Room is looked for a whole period after the last try found none.
    if (s.awaiting_space.empty()) s.next_space_check = std::chrono::steady_clock::now() + s.space_check;
    s.awaiting_space[sid] = options;
    detail::hold_progress(sid, no_room_message());
  }
  s.queue_ready.notify_all();
}

void process_async(const std::string& sid, const Json& options) {
  if (!valid_session_id(sid)) throw SessionNotFound(sid);
  if (!options.is_object()) throw std::invalid_argument("job options must be a JSON object");
  State& s = state();
  std::lock_guard lock(s.queue_lock);
  s.awaiting_space.erase(sid);
  s.jobs[sid] = options;
  if (std::find(s.queue.begin(), s.queue.end(), sid) != s.queue.end()) return;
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
  std::stable_sort(oldest_first.begin(), oldest_first.end(),
                   [&](const Json& a, const Json& b) { return created(a) < created(b); });
  for (const Json& summary : oldest_first) {
    const Json& id = summary.at("id");
    if (summary.at("status") != "processing" || !id.is_string() || !valid_session_id(id.get<std::string>()))
      continue;
    process_async(id.get<std::string>());
  }
}

void note_ending() noexcept {
  ending.store(true);
  end_job_process();
}

namespace detail {

void start_worker() {
  State& s = state();
  if (const char* every = std::getenv(SPACE_CHECK_VARIABLE); every && *every) {
    char* end = nullptr;
    const long seconds = std::strtol(every, &end, 10);
    if (*end == '\0' && seconds > 0) s.space_check = std::chrono::seconds(seconds);
  }
  s.worker = std::thread([&s] { diagnostics::guard_thread("worker", [&s] { worker(s); }); });
}

void stop_worker() {
  State& s = state();
  {
    std::lock_guard lock(s.queue_lock);
    s.stopping = true;
    ending.store(true);
  }
  s.queue_ready.notify_all();
  end_job_process();
  if (s.worker.joinable()) s.worker.join();
  ending.store(false);
}

void set_job_process_group(int group) noexcept { job_group.store(group); }

bool worker_stopping() noexcept { return ending.load(); }

void unavailable_job(const std::string& sid, const Json&) {
  Json record = load(sid);
  record["status"] = "error";
  record["error"] = "Transcription is not available in this version yet.";
  save(sid, record);
}

}  // namespace detail
}  // namespace velatone::engine
