#include "engine/transcription/job_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/process.h"
#include "diagnostics/activity_log.h"
#include "engine/speakers/parts.h"
#include "engine/speakers/speaker_model_files.h"
#include "engine/speakers/speaker_model_trial.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/store/job_memory.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job_child.h"
#include "engine/transcription/model_download.h"

namespace velatone::engine {

namespace {

using Clock = std::chrono::steady_clock;

// A message longer than this is no message of ours: it is dropped. The
// longest is a transcript held for a full disk (about 2 kB a minute).
constexpr size_t MAX_MESSAGE = 64 << 20;

std::mutex settings_mutex;
JobProcessSettings installed;

JobProcessSettings current_settings() {
  std::lock_guard lock(settings_mutex);
  return installed;
}

// The job process's messages, read line by line.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel() { close(fd_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits up to `wait` for bytes; hands each whole line to `on_line`.
  // False once the other end has closed.
  template <typename F>
  bool read(std::chrono::milliseconds wait, F&& on_line) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (ready <= 0) return true;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (pending_.size() < MAX_MESSAGE) pending_ += buf[i];
        else overlong_ = true;
        continue;
      }
      if (!overlong_) on_line(pending_);
      pending_.clear();
      overlong_ = false;
    }
    return true;
  }

 private:
  int fd_;
  std::string pending_;
  bool overlong_ = false;
};

// How the process ended: its wait status, or that it was ended for silence.
struct Ending {
  int status = 0;
  bool quiet = false;
};

std::string duration_text(std::chrono::milliseconds d) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 60 && s % 60 == 0) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}


// Whether another program holds the job process stopped (a stop signal, a
// debugger): /proc's state letter "T" or "t". A stopped process says
// nothing, through no fault of its own.
bool held_stopped(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return false;
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view stat(buf, n);
  const size_t paren = stat.rfind(')');  // the name before it may hold anything
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] == 'T' || stat[paren + 2] == 't';
}

// Follows whether the job process of `sid` is stopped, and tells the user in
// its progress as it stops and as it goes on. The time it spent stopped is
// no silence of its own.
class PauseWatch {
 public:
  PauseWatch(std::string sid, pid_t pid) : sid_(std::move(sid)), pid_(pid) {}

  // Looks again (at most every LOOK_PERIOD unless `now`); returns how long
  // the process had been stopped when it is seen going on again, else 0.
  Clock::duration look(bool now = false) {
    const auto at = Clock::now();
    if (!now && at - looked_at_ < LOOK_PERIOD) return {};
    looked_at_ = at;
    const bool stopped = held_stopped(pid_);
    if (stopped == stopped_) return {};
    stopped_ = stopped;
    if (stopped) {
      since_ = at;
      const std::string pid = std::to_string(pid_);
      note("Another program paused the transcription (it stopped process " + pid +
           "). It goes on when that program resumes it, or with the command: kill -CONT " + pid);
      return {};
    }
    note("The transcription goes on: its process was resumed");
    return at - since_;
  }
  bool stopped() const { return stopped_; }

 private:
  static constexpr std::chrono::milliseconds LOOK_PERIOD{250};
  void note(const std::string& text) {
    try {
      detail::report(sid_, {.log = text});
    } catch (const std::exception&) {
      // The note is for the page; the watch goes on without it.
    }
  }
  std::string sid_;
  pid_t pid_;
  bool stopped_ = false;
  Clock::time_point looked_at_{}, since_{};
};

// What the job process last said of itself.
struct Heard {
  std::string stage;      // its last stage ("" before the first)
  JobActivity activity;   // what it runs now
  detail::EndTold ended;  // how it said it ends
  Json kept;              // the outcome a full disk kept it from saving (null: none)
  bool share = false;     // names are shared after that save
};

// A signal that a process or its libraries raise themselves: a fault, an
// abort, a limit of its own. Any other comes from another program.
bool raised_by_itself(int signal) {
  return signal == SIGABRT || signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
         signal == SIGTRAP || signal == SIGSYS || signal == SIGXCPU || signal == SIGXFSZ || signal == SIGPIPE;
}

// Applies one message of the job process of `sid`. True for a report or a
// change of activity: signs of life.
bool apply(const std::string& sid, const std::string& line, Heard& heard) {
  Json message;
  try {
    message = parse_json(line);
  } catch (const std::exception&) {
    return false;
  }
  if (!message.is_object()) return false;
  try {
    if (auto it = message.find("report"); it != message.end()) {
      std::string from;
      const Report r = detail::decode_report(*it, from);
      if (from != sid) return false;
      if (r.stage) heard.stage = *r.stage;
      detail::report(sid, r);
      return true;
    }
    if (auto it = message.find("activity"); it != message.end()) {
      heard.activity = detail::decode_activity(*it);
      return true;
    }
    if (auto it = message.find("ended"); it != message.end()) {
      heard.ended = {it->at("signal").get<int>(), it->at("outside").get<bool>(), it->at("memory").get<bool>()};
    } else if (auto it = message.find("held"); it != message.end()) {
      if (it->at("sid") == sid && it->at("outcome").is_object()) {
        heard.kept = it->at("outcome");
        heard.share = it->at("share").get<bool>();
      }
    } else if (auto it = message.find("fail"); it != message.end()) {
      if (it->at("sid") == sid) detail::fail_progress(sid, it->at("message").get<std::string>());
    } else if (auto it = message.find("log"); it != message.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      if (text.find('\n') == std::string::npos) diagnostics::write_line(text);
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Ends the session's job with `message`, unless the process saved an
// outcome before it ended.
void fail_job(const std::string& sid, const std::string& message) {
  bool written = false;
  update(sid, [&](Json& record) {
    auto status = record.find("status");
    if (status == record.end() || *status != "processing") return false;
    record["status"] = "error";
    record["error"] = message;
    written = true;
    return true;
  });
  if (written) detail::diag("process_failed", JobProcessEnded(message), {{"sid", sid}});
}

// The job's options as an anonymous file, read from its start: no argument
// list limits their size, and nothing of them is left on any disk.
class OptionsFile {
 public:
  explicit OptionsFile(const Json& options) : fd_(memfd_create("job-options", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    const std::string text = options.dump(-1, ' ', false, Json::error_handler_t::replace);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("write");
      done += static_cast<size_t>(n);
    }
    if (lseek(fd_, 0, SEEK_SET) != 0) fail("lseek");
  }
  ~OptionsFile() { close(fd_); }
  OptionsFile(const OptionsFile&) = delete;
  OptionsFile& operator=(const OptionsFile&) = delete;
  int fd() const { return fd_; }

 private:
  [[noreturn]] void fail(const char* what) {
    const int e = errno;
    close(fd_);
    throw std::system_error(e, std::generic_category(), what);
  }
  int fd_;
};

}  // namespace

JobProcessSettings default_job_process_settings() {
  JobProcessSettings s;
  s.program = executable_folder() / BACKEND_PROGRAM;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) s.memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  if (const char* quiet = std::getenv(JOB_QUIET_VARIABLE); quiet && *quiet) {
    char* end = nullptr;
    const long seconds = std::strtol(quiet, &end, 10);
    if (*end == '\0' && seconds > 0) s.quiet = std::chrono::seconds(seconds);
  }
  return s;
}

namespace {

// One run of the job process: how it ended and what it said last; none when
// it could not be started (the session then holds the reason).
std::optional<std::pair<Ending, Heard>> run_once(const std::string& sid, const Json& options,
                                                  const JobProcessSettings& settings) {
  const OptionsFile options_file(options);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Channel channel(fds[0]);
  SpawnOptions spawn;
  spawn.argv = {settings.program.string(), JOB_MODE_FLAG, std::to_string(getpid()), std::to_string(settings.memory), sid};
  spawn.stdin_fd = options_file.fd();
  spawn.stdout_fd = fds[1];
  spawn.stderr_fd = STDERR_FILENO;
  spawn.own_group = true;
  pid_t pid = 0;
  try {
    pid = spawn_process(spawn);
  } catch (const ProcessStartError& e) {
    close(fds[1]);
    fail_job(sid, std::string("Could not start the transcription: ") + e.what());
    return std::nullopt;
  }
  close(fds[1]);
  detail::set_job_process_group(pid);
  if (detail::worker_stopping()) kill(-pid, SIGKILL);

  Heard heard;
  Ending end;
  Clock::time_point heard_at = Clock::now();
  PauseWatch pause(sid, pid);
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(heard_at + settings.quiet - Clock::now()); };
  // Silence ends the process, but not while another program holds it
  // stopped: that time does not count, and the limit is looked at afresh
  // before the process is ended.
  auto silence = [&] {
    if (end.quiet) return;
    heard_at += pause.look(left().count() <= 0);
    if (pause.stopped() || left().count() > 0) return;
    end.quiet = true;
    kill(-pid, SIGKILL);
  };
  bool open = true;
  while (open) {
    const auto wait = end.quiet || pause.stopped()
                          ? std::chrono::milliseconds(end.quiet ? 50 : 250)
                          : std::clamp(left(), std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    open = channel.read(wait, [&](const std::string& line) {
      if (apply(sid, line, heard)) heard_at = Clock::now();
    });
    silence();
  }
  // The channel closes as the process ends; one that closed it and lives
  // on is held to the same silence.
  while (true) {
    siginfo_t info{};
    const int got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((got == 0 && info.si_pid == pid) || (got < 0 && errno != EINTR)) break;
    silence();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  detail::set_job_process_group(0);
  // Whatever it started (a speaker-model trial) ends with it, while its
  // unreaped process still holds the group's id.
  kill(-pid, SIGKILL);
  while (waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  // A save or a model fetch it was in the middle of leaves its temporary behind.
  remove_record_temporaries(sid);
  remove_download_leftovers();
  return std::make_pair(end, heard);
}

// Whether the session's record still waits for its job's outcome.
bool still_processing(const std::string& sid) {
  try {
    return load(sid).value("status", "") == "processing";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void run_job_process(const std::string& sid, const Json& options) {
  const JobProcessSettings settings = current_settings();
  for (int run = 1;; ++run) {
    const auto ran = run_once(sid, options, settings);
    if (!ran) return;
    const auto& [end, heard] = *ran;
    if (detail::worker_stopping()) return;  // ended on purpose: the session runs again at the next start
    if (!end.quiet && WIFEXITED(end.status) && WEXITSTATUS(end.status) == JOB_EXIT_NO_ROOM) {
      std::function<void()> then;
      if (heard.share) then = [sid] { share_names(sid); };
      return wait_for_space(sid, options, heard.kept, std::move(then));
    }
    if (!end.quiet && WIFEXITED(end.status) &&
        (WEXITSTATUS(end.status) == JOB_EXIT_DONE || WEXITSTATUS(end.status) == JOB_EXIT_FAILED))
      return;
    // Ended while saving: an outcome already written stands; one that was
    // not is made again, once.
    if (heard.activity.kind == JobActivity::save && !still_processing(sid)) return;
    if (heard.activity.kind == JobActivity::save && run == 1) continue;
    fail_job(sid, detail::abnormal_end_message(heard.stage, heard.activity, end.status,
                                               end.quiet ? settings.quiet : std::chrono::milliseconds(0), heard.ended));
    return;
  }
}

namespace transcription {

void install_job_process(JobProcessSettings settings) {
  {
    std::lock_guard lock(settings_mutex);
    installed = std::move(settings);
  }
  set_process_job(run_job_process);
}

}  // namespace transcription

namespace detail {

std::filesystem::path speech_model_file() { return model_file_of(env().whisper_repo); }

std::string abnormal_end_message(const std::string& stage, const JobActivity& activity, int status,
                                 std::chrono::milliseconds quiet, const EndTold& told) {
  const int signal = quiet.count() == 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // What the process said of the signal that ended it, where it could.
  const bool heard = signal != 0 && told.signal == signal;
  // Only a kill says nothing of who sent it; the kernel's out-of-memory
  // killer is its usual sender. The other signals come from a program.
  if (signal == SIGKILL)
    return "The transcription was ended by the system (it received signal 9). This most often happens when the "
           "computer runs out of memory: close other programs, then choose Transcribe again.";
  if (signal != 0 && (heard ? told.outside : !raised_by_itself(signal)))
    return "The transcription was ended by another program (it received signal " + std::to_string(signal) +
           "). Choose Transcribe again.";
  if (heard && told.memory) return memory_short_message(activity.kind == JobActivity::model ? activity.name : "");
  const std::string reason = quiet.count() > 0       ? "it reported no progress for " + duration_text(quiet)
                             : WIFSIGNALED(status) ? "it ended with signal " + std::to_string(WTERMSIG(status))
                                                   : "it ended with exit status " + std::to_string(WEXITSTATUS(status));
  if (activity.kind == JobActivity::model) return activity.name + " stopped the transcription (" + reason + ")";
  if (activity.kind == JobActivity::save) return "The transcription stopped while saving the transcript (" + reason + ")";
  if (stage.empty()) return "The transcription stopped while getting ready (" + reason + ")";
  if (stage == "Loading audio") return "The transcription stopped while loading the audio (" + reason + ")";
  return "The transcription stopped at \"" + stage + "\" (" + reason + ")";
}

}  // namespace detail
}  // namespace velatone::engine
