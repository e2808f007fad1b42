#include "app/run_modes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <thread>

#include "app/listeners.h"
#include "app/routes.h"
#include "app/service.h"
#include "common/clock.h"
#include "common/command_line.h"
#include "common/file_lock.h"
#include "common/folders.h"
#include "common/process.h"
#include "diagnostics/activity_log.h"
#include "engine/speakers/speaker_model_trial.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/store/jobs.h"
#include "engine/store/recorder.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job_child.h"
#include "engine/transcription/job_supervisor.h"

extern char** environ;

namespace velatone::app {

namespace {

const char* const IDLE_TITLE = "🎙";

// Runs a menu-bar callback; what it throws is logged and goes no further.
void guarded(const char* name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    try {
      diagnostics::error("menubar_failed", std::current_exception(), Json{{"callback", name}});
    } catch (...) {
    }
  }
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

}  // namespace

RunMode run_mode(const std::vector<std::string>& args) {
  auto has = [&](const char* flag) {
    for (const std::string& a : args)
      if (a == flag) return true;
    return false;
  };
  if (has("--server-only")) return RunMode::server_only;
  if (has("--no-menubar")) return RunMode::browser;
  return RunMode::menu_bar;
}

std::string usage_text() {
  return "Usage: velatone-backend [--server-only | --no-menubar | --menubar]\n"
         "       velatone-backend --help | --version\n"
         "\n"
         "Velatone's transcription engine: serves the editor page on http://127.0.0.1:PORT\n"
         "(and [::1]) to this user only, and transcribes on this computer.\n"
         "\n"
         "Modes:\n"
         "  --server-only  serve only and open nothing (chosen when both flags are given)\n"
         "  --no-menubar   serve and open the editor page in the default web browser\n"
         "  --menubar      the mode used without either flag: serve, with a status item\n"
         "                 in the menu bar that starts and stops recordings; without a\n"
         "                 display it serves only\n"
         "  --help         show this text and exit\n"
         "  --version      show the version and exit\n"
         "Any other argument is named on standard error and ignored.\n"
         "\n"
         "Environment:\n"
         "  TALLOWMERE_DATA           the data folder (default: \"data\" beside this program)\n"
         "  TALLOWMERE_MODELS         the model folder (default: /usr/lib/velatone/models as\n"
         "                            installed, else \"models\" beside this program)\n"
         "  TALLOWMERE_PORT           the port (default 5173)\n"
         "  TALLOWMERE_WHISPER_URL    where the speech recogniser's model is downloaded from\n"
         "  TALLOWMERE_SEG_MODEL_URL  where the speaker segmentation model is downloaded from\n"
         "  TALLOWMERE_EMB_MODEL_URL  where the speaker voice model is downloaded from\n"
         "  XDG_CACHE_HOME            holds velatone/models, the downloaded models\n"
         "                            (default: .cache in HOME)\n"
         "  HOME                      the home folder, left out of the activity log\n"
         "  VELATONE_SHERPA_ONNX_DIR  the speaker library's folder (default: \"sherpa-onnx\"\n"
         "                            beside this program)\n"
         "  DISPLAY, WAYLAND_DISPLAY  the display the menu-bar mode shows its item on\n"
         "  TALLOWMERE_LISTEN_FDS     set by the Velatone window for its own engine: the\n"
         "                            listening sockets it hands over, from descriptor 3\n"
         "  TALLOWMERE_PAGE_FD        set by the Velatone window: where it learns what its\n"
         "                            page needs of this start\n"
         "  TALLOWMERE_HOST_PID       set by the Velatone window: the engine ends with it\n";
}

std::string recording_title(long long seconds) {
  if (seconds < 0) seconds = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "🔴 %lld:%02lld", seconds / 60, seconds % 60);
  return buf;
}

void open_in_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The browser gets 0 to 2 only: no connection or file of this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

App::App(MenuBar& bar, std::string url, std::function<void(const std::string&)> open_url)
    : bar_(bar), url_(std::move(url)), open_url_(std::move(open_url)) {
  toggle_ = bar_.add_item("Start Recording", [this] { guarded("toggle", [this] { on_toggle(); }); });
  bar_.add_item("Open Transcripts", [this] { guarded("open_transcripts", [this] { open_url_(url_); }); });
  bar_.every(1, [this] { guarded("tick", [this] { tick(); }); });
}

void App::on_toggle() {
  engine::Recorder& recorder = engine::recorder();
  if (recorder.active()) {
    engine::finish_recording();
    bar_.set_item_title(toggle_, "Start Recording");
    bar_.notify("Velatone", "Recording saved", "Transcribing locally…");
    open_url_(url_);
  } else {
    recorder.start();
    bar_.set_item_title(toggle_, "Stop Recording");
  }
}

void App::tick() {
  engine::Recorder& recorder = engine::recorder();
  if (recorder.active()) {
    double started = recorder.started().value_or(epoch_seconds());
    bar_.set_title(recording_title(static_cast<long long>(std::trunc(epoch_seconds() - started))));
  } else {
    bar_.set_title(IDLE_TITLE);
    bar_.set_item_title(toggle_, "Start Recording");
  }
}

namespace {

// The pipe on which the quit handler hands its signal to the thread that
// says the last words (finish_on_quit); -1 until that thread runs.
int quit_pipe[2] = {-1, -1};
std::atomic<bool> quitting{false};

// A quit (SIGTERM from the application, Ctrl-C) ends the running job's
// process without a verdict on its session, which is queued again at the
// next start; the process then ends by the signal as it would have, once
// the last words are written (a second signal does not wait for them).
void end_jobs_cleanly_on_termination() {
  struct sigaction action {};
  action.sa_handler = [](int sig) {
    engine::note_ending();
    unsigned char number = static_cast<unsigned char>(sig);
    if (!quitting.exchange(true) && quit_pipe[1] >= 0 && write(quit_pipe[1], &number, 1) == 1) return;
    signal(sig, SIG_DFL);
    raise(sig);
  };
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &action, nullptr);
}

// Runs `last_words` on a thread of its own when a quit signal arrives,
// then ends the process by that signal.
void finish_on_quit(std::function<void()> last_words) {
  if (pipe2(quit_pipe, O_CLOEXEC) != 0) return;
  try {
    std::thread([last_words = std::move(last_words)] {
      unsigned char number = 0;
      while (read(quit_pipe[0], &number, 1) != 1) {
        if (errno != EINTR) return;
      }
      try {
        last_words();
      } catch (...) {
      }
      signal(number, SIG_DFL);
      raise(number);
    }).detach();
  } catch (...) {
    close(quit_pipe[1]);
    quit_pipe[1] = -1;
  }
}

// How long a backend the window started waits for the data folder's lock:
// the window may start it while the backend it replaces is still ending.
constexpr std::chrono::seconds WINDOW_LOCK_WAIT{10};

// One backend per data folder: takes its lock for the life of the process.
// False, with the reason on stderr, when another backend holds it or it
// cannot be taken.
bool lock_data_folder(bool started_by_window) {
  static std::unique_ptr<FileLock> lock;
  const fs::path folder = engine::env().data;
  std::error_code why;
  lock = FileLock::acquire(folder / BACKEND_LOCK_FILE,
                           started_by_window ? WINDOW_LOCK_WAIT : std::chrono::milliseconds(0), &why);
  if (lock) return true;
  if (why == std::errc::operation_would_block)
    std::fprintf(stderr, "velatone-backend: another backend is already running on the data folder %s\n",
                 folder.c_str());
  else
    std::fprintf(stderr, "velatone-backend: cannot lock the data folder %s: %s\n", folder.c_str(),
                 why.message().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The speaker models' trial run, in a child this program starts itself:
  // nothing of the backend is set up, and it ends without running exit
  // handlers (the runtime it loads is not made to be torn down).
  if (argc >= 2 && std::string(argv[1]) == engine::CHECK_MODE_FLAG)
    std::_Exit(engine::speaker_model_check_main(std::vector<std::string>(argv + 2, argv + argc)));
  // One session's transcription job, in a child the worker starts; the same
  // way out.
  if (argc >= 2 && std::string(argv[1]) == engine::JOB_MODE_FLAG) {
    umask(077);
    std::_Exit(engine::job_child_main(std::vector<std::string>(argv + 2, argv + argc)));
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ProgramArguments given = read_program_arguments(args, MODE_FLAGS);
  std::fputs(ignored_arguments_line("velatone-backend", given.ignored).c_str(), stderr);
  if (given.asked == ProgramArguments::Asked::help) {
    std::fputs(usage_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (given.asked == ProgramArguments::Asked::version) {
    try {
      std::printf("velatone-backend %s\n", engine::program_version().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velatone-backend: %s\n", e.what());
      return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // What this process, its libraries and its children make is private.
  umask(077);
  // Taken first: nothing this process starts may inherit the mark.
  const std::optional<int> starter = take_starter();
  keep_freed_memory();
  // Started by the application window: never outlive it, so a crashed window
  // leaves no backend holding the port. Started any other way, serve until
  // ended from outside.
  if (run_mode(args) == RunMode::server_only && starter) end_with_parent(*starter);
  int port = 0;
  std::optional<Listeners> handed;
  std::optional<int> window;
  try {
    // Taken before anything else starts a program: the handed sockets
    // become close-on-exec here.
    handed = handed_listeners();
    window = handed_page_channel();
  } catch (const BadListeners& e) {
    std::fprintf(stderr, "velatone-backend: %s\n", e.what());
    return 1;
  }
  try {
    engine::setup();
    if (!lock_data_folder(starter.has_value())) return 1;
    engine::transcription::install_job_process();
    end_jobs_cleanly_on_termination();
    port = port_from_environment();
    diagnostics::setup();
  } catch (const UnsafeFolder& e) {
    std::fprintf(stderr, "velatone-backend: cannot use %s: %s\n", e.folder().c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velatone-backend: %s\n", e.what());
    return 1;
  }

  // The service lives as long as the process; the address is bound here so
  // that a port in use ends the process before anything else runs.
  static Service* service = nullptr;
  try {
    service = new Service(addresses_for(handed ? handed->port : port), route_table());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velatone-backend: %s\n", e.what());
    return 1;
  }
  // The window that started this engine learns what its page needs of this
  // start before anything is served.
  if (window) {
    Json page = Json::object();
    page["engine"] = service->public_key();
    page["key"] = service->page_key();
    page["page"] = service->page_token();
    tell_window(*window, page.dump());
  }
  if (handed) {
    service->adopt(std::move(*handed));
  } else if (!service->bind()) {
    std::fprintf(stderr, "velatone-backend: cannot listen on 127.0.0.1:%d and [::1]:%d\n", port, port);
    std::fflush(stderr);
    _exit(1);
  }
  // Refusals kept back for the log are written at a quit too.
  finish_on_quit([] { service->flush_refusals(); });
  // What a process cut off in the middle of a creation or a deletion left
  // behind goes before anything is served: a look at the folders' names,
  // not their records.
  try {
    engine::remove_leftover_folders();
    engine::remove_leftover_temporaries();
  } catch (const std::exception& e) {
    diagnostics::error("startup_tidy_failed", e);
  }
  std::thread([] {
    diagnostics::guard_thread("serve", [] {
      if (!service->listen()) {
        std::fprintf(stderr, "velatone-backend: the server stopped with an error\n");
        std::fflush(stderr);
        _exit(1);
      }
    });
  }).detach();

  // The stored records are read once the first requests can be answered.
  engine::resume_unfinished();

  const std::string url = service->addresses().url;
  switch (run_mode(args)) {
    case RunMode::server_only:
      wait_forever();
    case RunMode::browser:
      open_in_browser(url);
      wait_forever();
    case RunMode::menu_bar: {
      std::unique_ptr<MenuBar> bar = open_menu_bar(IDLE_TITLE, "Quit");
      if (!bar) {
        diagnostics::log("menubar_unavailable", Json{{"level", "warn"}, {"reason", "no display"}});
        wait_forever();
      }
      App app(*bar, url);
      bar->run();
      // A quit like any other: the running job ends without a verdict.
      engine::note_ending();
      service->flush_refusals();
      std::fflush(nullptr);
      _exit(0);  // the server and worker threads end with the process
    }
  }
  return 0;
}

}  // namespace velatone::app
