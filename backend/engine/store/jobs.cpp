#include "engine/store/jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/files.h"

#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/store/state.h"

namespace velatone::engine {

namespace {

// What note_ending() puts back for the running job, prepared beforehand so
// that a signal handler can do it: the mark's path, the path it is written
// under first, and the count of starts before this one (no mark when 0).
// Read without a lock, behind the flag.
char running_mark[PATH_MAX];
char running_mark_tmp[PATH_MAX];
char earlier_starts[16];
std::atomic<bool> mark_set{false};
std::atomic<int> job_group{0};
std::atomic<bool> ending{false};

void end_job_process() noexcept {
  const int group = job_group.load();
  if (group > 0) kill(-group, SIGKILL);
}

fs::path mark_file(const std::string& sid) { return session_dir(sid) / JOB_MARK_FILE; }

// Marks the job's start: one more start that has not ended.
void mark_start(const std::string& sid) {
  const fs::path file = mark_file(sid);
  const std::string path = file.string();
  if (path.size() + 4 >= sizeof running_mark) return;  // too long to put back from a signal handler: not marked
  const int earlier = detail::job_starts_cut_off(sid);
  replace_file(file, std::to_string(earlier + 1));
  mark_set.store(false);
  std::memcpy(running_mark, path.c_str(), path.size() + 1);
  std::memcpy(running_mark_tmp, path.c_str(), path.size());
  std::memcpy(running_mark_tmp + path.size(), ".tmp", 5);
  std::snprintf(earlier_starts, sizeof earlier_starts, "%d", earlier);
  mark_set.store(true);
}

void clear_mark(const std::string& sid) {
  mark_set.store(false);
  std::error_code ec;
  fs::remove(mark_file(sid), ec);
}

// Runs the session's job between its start mark and the mark's removal. A
// mark that cannot be written (the folder went away) does not stop the job.
void run_marked(const std::string& sid, const ProcessJob& job, const Json& options) {
  try {
    mark_start(sid);
  } catch (...) {
  }
  try {
    job(sid, options);
  } catch (...) {
    clear_mark(sid);
    throw;
  }
  clear_mark(sid);
}

// Ends a session that keeps being cut off with status "error" instead of
// running its job again.
void fail_cut_off(const std::string& sid, int starts) {
  Json record = load(sid);
  record["status"] = "error";
  record["error"] = JOB_CUT_OFF_MESSAGE;
  save(sid, record);
  std::error_code ec;
  fs::remove(mark_file(sid), ec);
  detail::diag("process_failed", std::runtime_error(JOB_CUT_OFF_MESSAGE), {{"sid", sid}, {"starts", starts}});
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
      if (fs::exists(session_dir(sid), ec) && job) run_marked(sid, job, options);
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
    const std::string sid = id.get<std::string>();
    const int starts = detail::job_starts_cut_off(sid);
    if (starts >= JOB_CUT_OFF_LIMIT) {
      try {
        fail_cut_off(sid, starts);
      } catch (const std::exception& e) {
        detail::diag("process_failed", e, {{"sid", sid}});
      }
      continue;
    }
    process_async(sid);
  }
}

void drop_stale_marks() {
  for (const Json& summary : list_sessions()) {
    const Json& id = summary.at("id");
    if (summary.at("status") == "processing" || !id.is_string() || !valid_session_id(id.get<std::string>()))
      continue;
    std::error_code ec;
    fs::remove(mark_file(id.get<std::string>()), ec);
  }
}

void note_ending() noexcept {
  ending.store(true);
  end_job_process();
  if (!mark_set.exchange(false)) return;
  if (std::strcmp(earlier_starts, "0") == 0) {
    unlink(running_mark);
    return;
  }
  // Only this start is taken back: the earlier ones still count. The
  // temporary is made afresh, never written through whatever lies there.
  unlink(running_mark_tmp);
  int fd = open(running_mark_tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return;
  const size_t length = std::strlen(earlier_starts);
  bool written = write(fd, earlier_starts, length) == static_cast<ssize_t>(length);
  written = fsync(fd) == 0 && written;
  close(fd);
  if (written) rename(running_mark_tmp, running_mark);
}

namespace detail {

int job_starts_cut_off(const std::string& sid) {
  std::error_code ec;
  if (!fs::exists(mark_file(sid), ec)) return 0;
  try {
    const std::string text = read_file(mark_file(sid), Links::refuse);
    int n = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || n > 1000) break;
      n = n * 10 + (c - '0');
    }
    return std::max(n, 1);  // a mark that says nothing still records one start
  } catch (...) {
    return 1;
  }
}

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
