#include "engine/store/jobs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

void worker(State& s) {
  for (;;) {
    std::string sid;
    Json options = Json::object();
    ProcessJob job;
    {
      std::unique_lock lock(s.queue_lock);
      s.queue_ready.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      if (s.stopping) return;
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
      try {
        detail::diag("worker_failed", std::current_exception(), {{"sid", sid}});
      } catch (...) {
      }
    }
    try {
      detail::end_progress(sid);
    } catch (...) {
    }
  }
}

}  // namespace

void set_process_job(ProcessJob job) {
  State& s = state();
  std::lock_guard lock(s.queue_lock);
  s.process_job = std::move(job);
}

void process_async(const std::string& sid, const Json& options) {
  if (!valid_session_id(sid)) throw SessionNotFound(sid);
  if (!options.is_object()) throw std::invalid_argument("job options must be a JSON object");
  State& s = state();
  std::lock_guard lock(s.queue_lock);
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
