#include "core/app.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/process.h"
#include "core/backend_process.h"
#include "common/files.h"
#include "common/folders.h"
#include "core/cpu_check.h"
#include "core/downloads.h"
#include "core/http_client.h"
#include "core/support_report.h"
#include "core/native_log.h"
#include "core/page_policy.h"
#include "core/texts.h"
#include "core/user_defaults.h"

namespace velatone::host {

namespace {

// Whether `pid` has ended, leaving it to be reaped by its watcher.
bool has_ended(int pid) {
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

bool wait_ended(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// `text` with the characters that mean something in HTML escaped.
std::string html_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string data_folder_busy_text(const std::filesystem::path& data) {
  return "Another transcription engine is already running on the data folder " + data.string() +
         ", perhaps one started from a terminal. End it (press Ctrl+C in that terminal, or close the program "
         "that started it), then choose " + kTryAgain + ".";
}

std::string engine_failed_page(const std::string& reason, const std::string& headline,
                               std::optional<double> recording) {
  std::string page =
      std::string("<html style='color-scheme:light dark'><body style='font:16px system-ui;padding:40px'>") +
      "<p style='margin:0 0 " + (reason.empty() ? "20px" : "8px") + "'>" + headline + "</p>";
  if (!reason.empty()) page += "<p style='margin:0 0 20px'>" + reason + "</p>";
  if (recording) {
    // The time counts on from what the host had recorded when the page was
    // made; "stopped" hides the recording.
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", *recording < 0 ? 0.0 : *recording);
    page += std::string("<p id='recording' style='margin:0 0 20px'>") + kRecordingRuns +
            " <span id='elapsed'></span> <button id='stop' style='font:inherit' "
            "onclick=\"window.webkit.messageHandlers.native.postMessage({cmd: 'stop'})\">" + kStopButton +
            "</button></p><script>(function () {"
            "var from = Date.now() - " + seconds + " * 1000;"
            "function show() { var s = Math.floor((Date.now() - from) / 1000), h = Math.floor(s / 3600),"
            " m = Math.floor(s / 60) % 60, r = s % 60;"
            " document.getElementById('elapsed').textContent = (h ? h + ':' + (m < 10 ? '0' : '') : '') + m + ':' +"
            " (r < 10 ? '0' : '') + r; }"
            "show(); var timer = setInterval(show, 1000);"
            "window.onNative = function (e) { if (e && e.event === 'stopped') { clearInterval(timer);"
            " document.getElementById('recording').hidden = true; } };"
            "})();</script>";
  }
  return page + "<button id='retry' style='font:inherit' onclick=\"window.webkit.messageHandlers.native.postMessage({cmd: '" +
         kRetryCommand + "'})\">" + kTryAgain + "</button></body></html>";
}

namespace {

// "api/record" on the port the window holds.
std::string record_url(const std::optional<ListenSockets>& sockets) {
  return "http://127.0.0.1:" + std::to_string(sockets ? sockets->port() : kBackendPort) + "/api/record";
}

constexpr const char* kPortInUse = "PortInUse: another program is listening on 127.0.0.1:5173";

}  // namespace

App::App(Platform& platform, AppOptions options)
    : platform_(platform),
      options_(std::move(options)),
      restarts_(3, std::chrono::minutes(10), options_.restart_pause),
      gate_([this](int pid) { return options_.port_owner(pid); }) {
  if (!options_.cpu_ok) options_.cpu_ok = this_cpu_can_run_recogniser;
  if (!options_.port_owner) {
    options_.port_owner = [engine = engine_](int pid) {
      if (!engine->sockets) return port_owner(pid, kBackendPort);
      return engine->sockets->owner(engine->running && engine->pid == pid);
    };
  }
  if (!options_.health_probe) {
    // A third of the hung limit (10 s by default): a few probes fall in it.
    long timeout = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.hung_after).count() / 3);
    options_.health_probe = [engine = engine_, timeout] {
      return http_get(record_url(engine->sockets), timeout).has_value();
    };
  }
  if (!options_.wait_ready) {
    options_.wait_ready = [engine = engine_, owner = options_.port_owner](int pid) {
      ReadinessWait wait;
      std::string url = record_url(engine->sockets);
      wait.probe = [url] { return http_get(url, 60); };
      wait.child_running = [engine, pid] { return engine->running && engine->pid == pid; };
      wait.owner = [owner, pid] { return owner(pid); };
      wait.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
      return wait_for_backend(wait);
    };
  }
  // Found on any thread (an upload, the bridge); told on the main thread.
  gate_.on_lost([this, ending = ending_](PortOwner holder) {
    std::lock_guard lock(ending->mutex);
    if (ending->ended) return;
    platform_.run_on_main([this, holder] { engine_lost(holder); });
  });
}

App::~App() {
  mark_ended();
  gate_.close();
}

void App::mark_ended() {
  {
    std::lock_guard lock(ending_->mutex);
    ending_->ended = true;
  }
  ending_->changed.notify_all();
}

void App::stop_health_watch() {
  {
    std::lock_guard lock(ending_->mutex);
    ++ending_->watch;
  }
  ending_->changed.notify_all();
}

bool App::prepare() {
  if (!prepared_) {
    // What this process, its libraries (the web view's storage among them)
    // and its children make is private; exports are made with the user's
    // own mask.
    remember_user_umask(umask(077));
    wanted_folders_ = options_.folders;
    prepared_ = options_.cpu_ok();
    if (!*prepared_) {
      platform_.show_alert(kUnsupportedTitle, kUnsupportedText);
    } else {
      CheckedFolders checked = check_host_folders(options_.folders);
      options_.folders = checked.folders;
      refused_ = checked.refused;
      refused_why_ = checked.why;
    }
  }
  return *prepared_;
}

bool App::take_data_folder(std::string& why_text, bool& held) {
  const HostFolders& folders = options_.folders;
  try {
    // Ours alone, once per start: a folder an earlier version left open
    // is closed, and whatever else the folder holds is left as it is.
    make_private_tree(folders.data, is_data_folder_entry);
  } catch (const std::exception&) {
    // The instance lock below reports a folder that cannot be used.
  }
  std::error_code why;
  lock_ = acquire_instance_lock(folders.data,
                                options_.relaunched ? options_.lock_wait_after_relaunch : std::chrono::milliseconds(0),
                                &why);
  if (lock_) {
    NativeLog::start(folders.logs, options_.home);
    return true;
  }
  held = why == std::errc::operation_would_block;
  why_text = held ? kInstanceNotAnswering
                  : std::string(kDataFolderUnusable) + " (" + folders.data.string() + "): " + why.message() + ".";
  refusal_ = held ? std::string("InstanceLocked: another instance holds the data folder and did not answer")
                  : "LockFailed: " + why.message();
  return false;
}

void App::log_refusal() {
  NativeLog::start(options_.folders.logs, options_.home);
  NativeLog::write("launch_refused", "error", {{"error", refusal_}});
  NativeLog::flush();
}

bool App::launch() {
  if (!prepare()) return false;
  const HostFolders& folders = options_.folders;
  const bool data_usable = !folders.data.empty();
  if (data_usable) {
    std::string why;
    bool held = false;
    if (!take_data_folder(why, held)) {
      // Another instance holds the data folder: its window comes to the front
      // and this one ends, starting nothing. When that cannot be done either,
      // this launch says why before it ends.
      if (held && platform_.activate_running_instance()) return false;
      log_refusal();
      platform_.show_alert(kNotStartedTitle, why);
      return false;
    }
  }

  platform_.build_menu();
  // The page's local storage outlives the window; like everything in the
  // data folder it is this user's alone. Without a data folder it lasts
  // only as long as the window.
  if (data_usable) {
    try {
      make_private_folder(folders.web);
    } catch (const std::exception&) {
    }
  }
  platform_.build_window(folders.web);
  window_built_ = true;
  if (data_usable) platform_.serve_activation();
  if (!refused_.empty()) {
    show_folder_refused();
    return true;
  }
  start_engine_first_time();
  return true;
}

void App::start_engine_first_time() {
  const HostFolders& folders = options_.folders;
  // What a write cut off by an earlier end left behind.
  if (!folders.config.empty()) remove_temporaries(folders.config, {kDefaultsFile});
  platform_.load_html(kPlaceholderPage);
  NativeLog::write("launch", "info",
                   {{"version", options_.version}, {"macos", platform_.os_version()}, {"bundle", options_.bundle}});
  start_backend();
}

void App::recheck_folders() {
  CheckedFolders checked = check_host_folders(wanted_folders_);
  if (!checked.refused.empty()) {
    options_.folders = checked.folders;
    refused_ = checked.refused;
    refused_why_ = checked.why;
    show_folder_refused();
    return;
  }
  const bool had_data = !options_.folders.data.empty();
  options_.folders = checked.folders;
  refused_.clear();
  refused_why_.clear();
  if (!had_data) {
    std::string why;
    bool held = false;
    if (!take_data_folder(why, held)) {
      log_refusal();
      show_engine_failed(html_text(why), kNotStartedTitle);
      return;
    }
    // The web view was made without a data folder: this window's page
    // storage lasts until it closes.
    try {
      make_private_folder(options_.folders.web);
    } catch (const std::exception&) {
    }
  }
  engine_failed_ = false;
  start_engine_first_time();
}

void App::show_folder_refused() {
  if (options_.folders.data.empty()) {
    // No log folder to write to.
    std::fprintf(stderr, "velatone: cannot use %s: %s\n", refused_.c_str(), refused_why_.c_str());
  } else {
    NativeLog::write("folder_refused", "error", {{"folder", refused_.string()}, {"reason", refused_why_}});
  }
  show_engine_failed(html_text("Cannot use " + refused_.string() + ": " + refused_why_ + "."));
}

void App::start_backend() {
  {
    std::lock_guard lock(ending_->mutex);
    if (ending_->ended) return;
  }
  auto layout = choose_backend_layout(options_.host_folder, options_.dev_backend);
  if (!layout) return;
  if (!engine_->sockets) {
    // Held from before the first engine to the end of the window: whatever
    // happens to an engine, no other program can take the port.
    try {
      engine_->sockets = ListenSockets::open(options_.port);
    } catch (const std::system_error& e) {
      bool taken = e.code() == std::errc::address_in_use;
      NativeLog::write("engine_start_failed", "error",
                       {{"error", taken ? std::string(kPortInUse) : std::string("ListenFailed: ") + e.what()}});
      show_engine_failed(taken ? kPortTaken : kEngineDidNotStart);
      return;
    }
  }
  std::vector<int> fds = engine_->sockets->fds();
  const int listen_fds = static_cast<int>(fds.size());
  // The engine tells what the page needs of its start over a channel of its
  // own, not through the data folder, whose disk may be full. Without one
  // the page makes the token of the new start itself.
  auto channel = std::make_shared<PageChannel>();
  try {
    *channel = PageChannel::open();
    fds.push_back(channel->engine_end());
  } catch (const std::system_error&) {
  }
  std::vector<std::string> env = backend_environment(current_environment(), options_.folders.data, layout->models,
                                                     listen_fds, channel->engine_end() >= 0);
  int err = open_stderr_log(options_.folders.logs);
  int pid = 0;
  try {
    pid = host::start_backend(*layout, env, err, fds);
    channel->close_engine_end();
  } catch (const ProcessStartError& e) {
    if (err >= 0) close(err);
    NativeLog::write("engine_start_failed", "error", {{"error", std::string("ProcessStartError: ") + e.what()}});
    show_engine_failed(kEngineCannotRun);
    return;
  }
  if (err >= 0) close(err);
  backend_pid_ = pid;
  stop_asked_ = false;
  engine_->pid = pid;
  engine_->running = true;
  platform_.watch_child(pid, [this, pid](int status) { backend_exited(pid, status); });
  // The wait may end after the application has ended (a quit or relaunch,
  // or a test that is over): then it touches nothing but its own copies.
  // Only a page kept across a restart needs what the engine tells: a page
  // loaded afresh gets it with the page.
  if (!restarting_) channel = std::make_shared<PageChannel>();
  platform_.run_in_background([this, pid, channel, wait_ready = options_.wait_ready, &platform = platform_,
                               ending = ending_] {
    Readiness r = wait_ready(pid);
    // An engine tells its page's secrets before it serves.
    std::optional<PageSecrets> secrets;
    if (r == Readiness::ready && channel->window_end() >= 0)
      secrets = read_page_secrets(channel->window_end(), std::chrono::seconds(2));
    std::lock_guard lock(ending->mutex);
    if (ending->ended) return;
    platform.run_on_main([this, pid, r, secrets] { backend_answered(pid, r, secrets); });
  });
}

void App::backend_answered(int pid, Readiness r, const std::optional<PageSecrets>& secrets) {
  // A later engine, the failure page, or an end its exit handler tells.
  if (pid != backend_pid_ || engine_failed_ || !engine_->running || has_ended(pid)) return;
  // The page is loaded only from our own running child: its listener is
  // checked once more right before.
  PortOwner holder = r == Readiness::foreign ? PortOwner::other : options_.port_owner(pid);
  if (holder == PortOwner::other) {
    NativeLog::write("engine_start_failed", "error", {{"error", kPortInUse}});
    show_engine_failed(kPortTaken);
    return;
  }
  if (holder != PortOwner::child || r != Readiness::ready) {
    engine_down(pid, "hung");  // it runs and never answered
    return;
  }
  gate_.open(pid);
  if (restarting_) {
    restarting_ = false;
    // The page kept across the restart learns the token of the new start,
    // and the engine's keys, which differ when the engine had to make a new
    // secret.
    Json back = {{"event", "engine_back"}};
    if (secrets) {
      back["proof"] = secrets->engine;
      back["key"] = secrets->key;
      back["page"] = secrets->page;
    }
    send_to_page(back);
  } else {
    platform_.load_url(kBaseUrl);
    engine_page_ = true;
  }
  // Parts left on disk are handed over once per launch; their uploads
  // wait on the gate.
  if (recording_ && !parts_resent_) {
    parts_resent_ = true;
    platform_.run_in_background([recording = recording_, ending = ending_] {
      std::lock_guard lock(ending->mutex);
      if (!ending->ended) recording->retry_stored_parts();
    });
  }
  watch_health(pid);
}

void App::watch_health(int pid) {
  unsigned watch = 0;
  {
    std::lock_guard lock(ending_->mutex);
    watch = ++ending_->watch;
  }
  platform_.run_in_background([this, pid, watch, ending = ending_, probe = options_.health_probe,
                               interval = options_.probe_interval, hung_after = options_.hung_after] {
    auto over = [&] { return ending->ended || ending->watch != watch; };
    HealthWatch w;
    w.probe = probe;
    w.stop = [&] {
      std::lock_guard lock(ending->mutex);
      return over();
    };
    w.sleep = [&](double seconds) {
      std::unique_lock lock(ending->mutex);
      ending->changed.wait_for(lock, std::chrono::duration<double>(seconds), over);
    };
    w.interval = std::chrono::duration<double>(interval).count();
    w.hung_after = std::chrono::duration<double>(hung_after).count();
    if (!watch_until_hung(w)) return;
    std::lock_guard lock(ending->mutex);
    if (over()) return;
    platform_.run_on_main([this, pid] { engine_down(pid, "hung"); });
  });
}

void App::engine_down(int pid, const char* reason) {
  if (pid != backend_pid_ || engine_failed_ || stop_asked_) return;
  gate_.close();
  stop_health_watch();
  if (engine_->running) {
    // Hung (a stopped process too): it ends now, and its exit is expected.
    stop_asked_ = true;
    kill(pid, SIGKILL);
  }
  auto now = std::chrono::steady_clock::now();
  auto pause = restarts_.allow(now);
  if (!pause) {
    give_up(reason);
    return;
  }
  // This engine is done with: nothing more about it starts another.
  stop_asked_ = true;
  NativeLog::write("engine_restart", "warn", {{"reason", reason}, {"restarts", restarts_.used(now)}});
  if (engine_page_ && !restarting_) send_to_page({{"event", "engine_restarting"}});
  restarting_ = engine_page_;
  unsigned count = ++restart_count_;
  platform_.run_in_background([this, pid, count, pause = *pause, ending = ending_] {
    std::unique_lock lock(ending->mutex);
    ending->changed.wait_for(lock, pause, [&] { return ending->ended; });
    if (ending->ended) return;
    platform_.run_on_main([this, pid, count] {
      // Unless the failure page, a retry or a quit came first.
      if (count == restart_count_ && pid == backend_pid_ && !engine_failed_) start_backend();
    });
  });
}

void App::give_up(const char* reason) {
  restarting_ = false;
  NativeLog::write("engine_failed", "error",
                   {{"reason", reason}, {"restarts", restarts_.used(std::chrono::steady_clock::now())}});
  if (!engine_page_) {
    NativeLog::write("engine_start_failed", "error",
                     {{"error", "EngineDidNotStart: the engine ended or did not answer"}});
    show_engine_failed(kEngineDidNotStart);
    return;
  }
  leave_editor_page("");
}

void App::data_folder_busy() {
  gate_.close();
  stop_health_watch();
  NativeLog::write("engine_start_failed", "error",
                   {{"error", "DataFolderBusy: another backend is already running on the data folder"}});
  std::string why = html_text(data_folder_busy_text(options_.folders.data));
  if (engine_page_)
    leave_editor_page(why);
  else
    show_engine_failed(why);
}

void App::leave_editor_page(const std::string& reason) {
  restarting_ = false;
  stopped_reason_ = reason;
  // The page keeps its unsaved text first; the failure page follows its
  // answer, or the wait.
  awaiting_edits_ = true;
  unsigned count = ++give_up_count_;
  send_to_page({{"event", "engine_failed"}});
  platform_.run_in_background([this, count, ending = ending_, wait = options_.edits_wait] {
    std::unique_lock lock(ending->mutex);
    ending->changed.wait_for(lock, wait, [&] { return ending->ended; });
    if (ending->ended) return;
    platform_.run_on_main([this, count] {
      if (awaiting_edits_ && count == give_up_count_) edits_kept();
    });
  });
}

void App::edits_kept() {
  if (!awaiting_edits_) return;
  awaiting_edits_ = false;
  show_engine_failed(stopped_reason_, kEngineStopped);
}

void App::record_state() {
  bool recording = recording_ && recording_->active();
  Json event{{"event", "record_state"}, {"recording", recording}, {"elapsed", recording ? recording_->elapsed() : 0.0}};
  if (recording)
    if (auto problem = recording_->write_problem()) event["write_failed"] = *problem;
  send_to_page(event);
}

void App::engine_lost(PortOwner holder) {
  if (!engine_page_) return;
  // A connection that waited in the held sockets' queue while no engine
  // accepted it has no owner to tell: the listeners say whose it was.
  if (holder == PortOwner::other && engine_->sockets) holder = options_.port_owner(backend_pid_);
  if (holder == PortOwner::child) {
    if (!restarting_ && !awaiting_edits_) gate_.open(backend_pid_);
    return;
  }
  if (holder != PortOwner::other) {
    engine_down(backend_pid_, "exit");  // nothing listens for it: it ended
    return;
  }
  NativeLog::write("engine_lost", "error", {{"error", kPortInUse}});
  show_engine_failed(kPortTaken);
}

void App::show_engine_failed(const std::string& reason, const std::string& headline) {
  engine_failed_ = true;
  engine_page_ = false;
  restarting_ = false;
  awaiting_edits_ = false;
  gate_.close();
  stop_health_watch();
  std::optional<double> recording;
  if (recording_ && recording_->active()) recording = recording_->elapsed();
  platform_.load_html(engine_failed_page(reason, headline, recording));
}

void App::retry_engine() {
  if (!engine_failed_) return;
  if (!refused_.empty()) {
    recheck_folders();
    return;
  }
  engine_failed_ = false;
  restarts_.reset();
  stop_backend_and_wait();
  platform_.load_html(kPlaceholderPage);
  start_backend();
}

void App::backend_exited(int pid, int wait_status) {
  ExitLine line = engine_exit_line(wait_status);
  NativeLog::write("engine_exit", line.level, line.fields);
  // A child that ended before a retry or restart started the next one says
  // nothing about the next one.
  if (pid != backend_pid_) return;
  engine_->running = false;
  if (stop_asked_) return;
  // A backend of its own holds the data folder (one started from a
  // terminal): no engine of this window can start until it ends, so none is
  // started again and no restart is counted.
  if (data_folder_held_by_another_backend()) {
    stop_asked_ = true;
    data_folder_busy();
    return;
  }
  engine_down(pid, "exit");
}

bool App::data_folder_held_by_another_backend() const {
  if (options_.folders.data.empty()) return false;
  std::error_code why;
  auto lock = FileLock::acquire(options_.folders.data / BACKEND_LOCK_FILE, std::chrono::milliseconds(0), &why);
  return !lock && why == std::errc::operation_would_block;
}

void App::will_terminate() {
  mark_ended();
  gate_.close();
  if (backend_pid_ > 0 && engine_->running) {
    stop_asked_ = true;
    kill(backend_pid_, SIGTERM);
  }
  // The port goes with the window; the page, if still shown, finds no
  // engine from now on.
  if (engine_->sockets) engine_->sockets->close_all();
}

void App::stop_backend_and_wait() {
  if (backend_pid_ <= 0 || !engine_->running) return;
  stop_asked_ = true;
  gate_.close();
  stop_health_watch();
  kill(backend_pid_, SIGTERM);
  if (wait_ended(backend_pid_, options_.backend_stop_wait)) return;
  kill(backend_pid_, SIGKILL);
  wait_ended(backend_pid_, std::chrono::milliseconds(2000));
}

void App::relaunch() {
  if (recording_ && recording_->active()) return;
  stop_backend_and_wait();
  // The new instance takes the data folder and the port at once.
  if (lock_) lock_->release();
  if (engine_->sockets) engine_->sockets->close_all();
  platform_.start_new_instance();
  platform_.run_on_main([this] { platform_.quit(); });
}

void App::became_active() {
  if (window_built_ && permissions_) permissions_->send_status(false);
}

void App::menu_action(MenuAction action) {
  switch (action) {
    case MenuAction::about: send_to_page({{"event", "about"}}); break;
    case MenuAction::help: send_to_page({{"event", "help"}}); break;
    default: break;  // the window and the web view carry out the others
  }
}

void App::script_message(const Json& body, const std::string& main_frame_uri) {
  // The failure page is our own document, shown without an address.
  if (engine_failed_ && main_frame_uri == "about:blank") {
    auto cmd = body.is_object() ? body.find("cmd") : body.end();
    if (cmd != body.end() && *cmd == kRetryCommand) retry_engine();
    if (cmd != body.end() && *cmd == "stop") stop();
    return;
  }
  if (!message_allowed(main_frame_uri)) return;
  // Only a page of our checked engine speaks here, and only while the
  // port's listener is still that engine, or while the engine is started
  // again on the sockets this window holds.
  if (!engine_page_) return;
  if (!restarting_ && !awaiting_edits_ && !gate_.check()) return;
  handle_script_message(body, *this);
}

void App::log(const std::string& ev, const Json& fields) { NativeLog::write(ev, "info", fields); }

void App::export_failed(const std::string& reason, const std::string& description, const fs::path& folder) {
  NativeLog::write("export_failed", "error", {{"error", description}});
  send_to_page({{"event", "export_error"}, {"message", export_failure_message(reason, folder)}});
}

void App::send_to_page(const Json& event) {
  auto script = event_script(event);
  if (!script) return;
  platform_.run_on_main([this, s = std::move(*script)] {
    if (window_built_) platform_.evaluate_script(s);
  });
}

void App::start(const StartOptions& options) {
  if (!recording_) return;
  // A page that missed the running recording learns of it; nothing starts.
  if (recording_->active()) {
    record_state();
    return;
  }
  recording_->start(options);
}
void App::stop() {
  if (recording_) recording_->stop();
}
void App::keep() {
  if (recording_) recording_->keep();
}
void App::mic_info() {
  if (recording_) recording_->mic_info();
}
void App::mic_volume(float volume) {
  if (recording_) recording_->mic_volume(volume);
}
void App::perms(bool probe) {
  if (permissions_) permissions_->send_status(probe);
}
void App::perm_request(const std::string& which) {
  if (permissions_) permissions_->request(which);
}
void App::ready() { page_ready_ = true; }

void App::drag_zones(const std::vector<Rect>& holes) {
  strip_.set_holes(holes);
  platform_.drag_strip_changed();
}

void App::summarize(const std::string& sid, const std::string& text) {
  // There is no on-device summarizer: every request fails the same way.
  platform_.run_on_main([this, sid] {
    NativeLog::write("summary_failed", "error", {{"sid", sid}, {"error", kSummaryErrorDescription}});
    send_to_page({{"event", "summary_error"}, {"sid", sid}, {"message", kSummaryUnavailable}});
  });
}

void App::open_ai_settings() {}

void App::support_report(const std::string& note, const Json& client, const std::optional<std::string>& email) {
  std::string body;
  try {
    body = support_request_body(note, client).dump();
  } catch (...) {
    body.clear();  // sent without a body
  }
  platform_.run_in_background([this, url = options_.base_url + "api/support/report", body, note, email,
                               ending = ending_] {
    HttpReply reply = http_post(url, body, "application/json", 60);
    std::lock_guard lock(ending->mutex);
    if (ending->ended) return;
    platform_.run_on_main([this, reply, note, email] { support_reply(reply, note, email); });
  });
}

void App::support_reply(const HttpReply& reply, const std::string& note, const std::optional<std::string>& email) {
  if (!reply.sent || reply.status != 200) {
    std::string error = reply.sent ? "Error Domain=support Code=1 \"The backend answered with status " +
                                         std::to_string(reply.status) + ".\""
                                   : reply.error;
    NativeLog::write("support_report_failed", "error", {{"error", error}});
    send_to_page({{"event", "support"}, {"ok", false}});
    return;
  }
  std::string id = report_id(reply.report_id);
  deliver_support_report(reply.body, support_file_name(id), id, note, email);
}

namespace {

// Writes the archive into a new folder that only this user can open.
std::optional<std::string> write_private_copy(const std::string& name, const std::string& bytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velatone-support-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::nullopt;  // mkdtemp makes it 0700
  std::filesystem::path file = std::filesystem::path(tmpl) / name;
  try {
    replace_file(file, bytes);
  } catch (...) {
    return std::nullopt;
  }
  return file.string();
}

}  // namespace

void App::deliver_support_report(const std::string& archive, const std::string& file_name, const std::string& id,
                                 const std::string& note, const std::optional<std::string>& email) {
  auto send = [this](Json event) {
    event["event"] = "support";
    send_to_page(event);
  };
  // An address that could carry more than a recipient is never handed on.
  bool plain = email && plain_mail_address(*email);
  if (plain) {
    auto copy = write_private_copy(file_name, archive);
    if (copy && platform_.compose_email(*email, support_subject(id), support_email_body(note, id), *copy)) {
      send({{"ok", true}, {"id", id}, {"mode", "email"}});
      return;
    }
  }
  auto destination = platform_.choose_save_path(kSupportSaveTitle, file_name, platform_.desktop_folder());
  if (!destination || destination->empty()) {
    send({{"ok", false}, {"cancelled", true}});
    return;
  }
  try {
    replace_file(*destination, archive);
  } catch (...) {
    send({{"ok", false}});
    return;
  }
  platform_.reveal_file(*destination);
  std::string mode = "saved";
  if (email) {
    mode = "saved_email";
    if (plain) {
      std::string link = mail_link(*email, support_subject(id), support_link_body(id, file_name));
      if (openable_url(link)) platform_.open_uri(link);
    }
  }
  send({{"ok", true}, {"id", id}, {"mode", mode}});
}
void App::open_sound() {
  if (permissions_) permissions_->open_settings();
}
void App::open_privacy() {
  if (permissions_) permissions_->open_settings();
}

void App::open_url(const std::string& url) {
  if (url.rfind("mailto:", 0) == 0) {
    // Only the address, subject and body travel: a mail link can never
    // attach a local file.
    if (auto rebuilt = rebuild_mail_link(url)) platform_.open_uri(*rebuilt);
    return;
  }
  platform_.open_uri(url);
}

}  // namespace velatone::host
