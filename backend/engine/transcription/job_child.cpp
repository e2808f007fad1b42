#include "engine/transcription/job_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "common/sanitizer.h"
#include "common/process.h"
#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/job_memory.h"
#include "engine/store/jobs.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job.h"

namespace velatone::engine {

namespace {

template <typename T>
bool whole(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::string line_of(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// One message at a time, whichever thread reports.
std::mutex channel_mutex;
int channel_fd = -1;

void send(const std::string& line) {
  std::lock_guard lock(channel_mutex);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(channel_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(JOB_EXIT_FAILED);  // nobody listens any more
    done += static_cast<size_t>(n);
  }
}

// The channel as the signal handler writes to it.
std::atomic<int> ending_fd{-1};

// Writes `value` in decimal at `out`; returns the end.
char* decimal(char* out, int value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 12);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Tells the parent how the process ends (the "ended" message), then ends it
// by the same signal. Only what a signal handler may call.
void on_ending_signal(int sig, siginfo_t* info, void*) {
  const int error = errno;
  const bool outside = info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL) &&
                       info->si_pid != getpid();
  // abort() right after a failed allocation still holds its ENOMEM.
  const bool memory = allocation_failed() || (sig == SIGABRT && error == ENOMEM);
  char line[128];
  char* at = line;
  auto add = [&](const char* text) {
    while (*text) *at++ = *text++;
  };
  // The line starts on a line of its own, whatever another thread was
  // writing when the signal came.
  add("\n{\"ended\": {\"signal\": ");
  at = decimal(at, sig);
  add(outside ? ", \"outside\": true" : ", \"outside\": false");
  add(memory ? ", \"memory\": true}}\n" : ", \"memory\": false}}\n");
  if (const int fd = ending_fd.load(); fd >= 0) (void)!::write(fd, line, static_cast<size_t>(at - line));
  // SA_RESETHAND has put the default back: the signal, blocked while this
  // runs, ends the process as it returns (a fault comes back at once).
  raise(sig);
  errno = error;
}

// Every signal that ends a process by default and can be caught.
void tell_ending_signals(int channel) {
  ending_fd.store(channel);
  struct sigaction action {};
  action.sa_sigaction = on_ending_signal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  std::vector<int> ending = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                             SIGUSR1, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
#if defined(VELATONE_ADDRESS_SANITIZER)
  // The sanitizer reports faults from handlers of its own.
  std::erase_if(ending, [](int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL; });
#else
  ending.push_back(SIGSEGV);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ending.push_back(sig);
  for (int sig : ending) sigaction(sig, &action, nullptr);
}

}  // namespace

namespace detail {

bool parse_job_child_args(const std::vector<std::string>& args, const std::string& options, JobChildArgs& out) {
  if (args.size() != 3 || !whole(args[0], out.parent) || out.parent <= 0 || !whole(args[1], out.memory) ||
      !valid_session_id(args[2]))
    return false;
  out.sid = args[2];
  try {
    out.options = parse_json(options);
  } catch (const std::exception&) {
    return false;
  }
  return out.options.is_object();
}

std::string read_standard_input() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) return text;
  }
}

int begin_job_child(int parent, uint64_t memory) {
  end_with_parent(parent);
#if !defined(VELATONE_ADDRESS_SANITIZER)
  // (AddressSanitizer's shadow memory needs an unlimited address space.)
  // The data limit counts the private writable memory the process takes
  // (heap, anonymous mappings, thread stacks); the address space would
  // also count what the allocators and libraries only reserve, which is
  // several times what they use.
  if (memory > 0) {
    const rlimit limit{memory, memory};
    setrlimit(RLIMIT_DATA, &limit);
  }
#else
  (void)memory;
#endif
  const int channel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // What the libraries print goes where the backend's own errors go.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::set_new_handler([] {
    note_allocation_failure();
    throw std::bad_alloc();
  });
  tell_ending_signals(channel);
  return channel;
}

void forward_to_parent(int channel) {
  channel_fd = channel;
  diagnostics::forward_lines([](const std::string& line) { send(log_message(line)); });
  forward_progress({.report = [](const std::string& sid, const Report& r) { send(report_message(sid, r)); },
                    .fail = [](const std::string& sid, const std::string& message) { send(fail_message(sid, message)); },
                    .activity = [](const JobActivity& now) { send(activity_message(now)); }});
}

std::string report_message(const std::string& sid, const Report& r) {
  Json body = Json::object();
  body["sid"] = sid;
  if (r.stage) body["stage"] = *r.stage;
  if (r.pct) body["pct"] = r.pct->whole ? Json(*r.pct->whole) : Json(r.pct->value);
  if (r.eta) body["eta"] = *r.eta;
  if (r.log) body["log"] = *r.log;
  if (r.log_copy) body["log_copy"] = *r.log_copy;
  return line_of(Json{{"report", body}});
}

std::string fail_message(const std::string& sid, const std::string& message) {
  return line_of(Json{{"fail", Json{{"sid", sid}, {"message", message}}}});
}

std::string log_message(const std::string& line) { return line_of(Json{{"log", line}}); }

std::string activity_message(const JobActivity& now) {
  const char* kind = now.kind == JobActivity::model ? "model" : now.kind == JobActivity::save ? "save" : "own";
  return line_of(Json{{"activity", Json{{"kind", kind}, {"model", now.name}}}});
}

std::string held_message(const std::string& sid, const Json& outcome, bool share) {
  return line_of(Json{{"held", Json{{"sid", sid}, {"outcome", outcome}, {"share", share}}}});
}

JobActivity decode_activity(const Json& message) {
  JobActivity a;
  const std::string kind = message.at("kind").get<std::string>();
  a.kind = kind == "model" ? JobActivity::model : kind == "save" ? JobActivity::save : JobActivity::own;
  if (a.kind == JobActivity::model) a.name = message.at("model").get<std::string>();
  return a;
}

Report decode_report(const Json& message, std::string& sid) {
  Report r;
  sid = message.at("sid").get<std::string>();
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  r.stage = text("stage");
  r.log = text("log");
  r.log_copy = text("log_copy");
  if (auto pct = message.find("pct"); pct != message.end() && pct->is_number())
    r.pct = pct->is_number_integer() ? Percent(pct->get<long long>()) : Percent(pct->get<double>());
  if (auto eta = message.find("eta"); eta != message.end() && eta->is_number()) r.eta = eta->get<double>();
  return r;
}

}  // namespace detail

int job_child_main(const std::vector<std::string>& args) {
  detail::JobChildArgs a;
  if (!detail::parse_job_child_args(args, detail::read_standard_input(), a)) {
    std::fprintf(stderr, "usage: %s PARENT MEMORY SID < OPTIONS\n", JOB_MODE_FLAG);
    return JOB_EXIT_USAGE;
  }
  detail::forward_to_parent(detail::begin_job_child(a.parent, a.memory));
  try {
    setup();
    process(a.sid, a.options);
  } catch (const NoRoomForOutcome& held) {
    // The backend keeps the outcome and saves it once there is room.
    send(detail::held_message(a.sid, held.outcome(), static_cast<bool>(held.then())));
    return JOB_EXIT_NO_ROOM;
  } catch (...) {
    try {
      detail::diag("worker_failed", std::current_exception(), {{"sid", a.sid}});
    } catch (...) {
    }
    return JOB_EXIT_FAILED;
  }
  return JOB_EXIT_DONE;
}

}  // namespace velatone::engine
