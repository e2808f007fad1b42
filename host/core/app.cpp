#include "core/app.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string engine_failed_page(const std::string& reason, const std::string& headline) {
  std::string page =
      std::string("<html style='color-scheme:light dark'><body style='font:16px system-ui;padding:40px'>") +
      "<p style='margin:0 0 " + (reason.empty() ? "20px" : "8px") + "'>" + headline + "</p>";
  if (!reason.empty()) page += "<p style='margin:0 0 20px'>" + reason + "</p>";
  return page + "<button id='retry' style='font:inherit' onclick=\"window.webkit.messageHandlers.native.postMessage({cmd: '" +
         kRetryCommand + "'})\">" + kTryAgain + "</button></body></html>";
}

App::App(Platform& platform, AppOptions options)
    : platform_(platform), options_(std::move(options)), gate_([this](int pid) { return options_.port_owner(pid); }) {
  if (!options_.cpu_ok) options_.cpu_ok = this_cpu_can_run_recogniser;
  if (!options_.port_owner) options_.port_owner = [](int pid) { return port_owner(pid, kBackendPort); };
  if (!options_.wait_ready) {
    options_.wait_ready = [running = backend_running_, owner = options_.port_owner](int pid) {
      ReadinessWait wait;
      std::string url = std::string(kBaseUrl) + "api/record";
      wait.probe = [url] { return http_get(url, 60); };
      wait.child_running = [running] { return running->load(); };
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
  std::lock_guard lock(ending_->mutex);
  ending_->ended = true;
}

bool App::prepare() {
  if (!prepared_) {
    // What this process, its libraries (the web view's storage among them)
    // and its children make is private; exports are made with the user's
    // own mask.
    remember_user_umask(umask(077));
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

bool App::launch() {
  if (!prepare()) return false;
  const HostFolders& folders = options_.folders;
  const bool data_usable = !folders.data.empty();
  if (data_usable) {
    try {
      // Ours alone, once per start: a folder an earlier version left open
      // is closed, and whatever else the folder holds is left as it is.
      make_private_tree(folders.data, is_data_folder_entry);
    } catch (const std::exception&) {
      // The instance lock below reports a folder that cannot be used.
    }
    std::error_code why;
    lock_ = InstanceLock::acquire(folders.data,
                                  options_.relaunched ? options_.lock_wait_after_relaunch : std::chrono::milliseconds(0),
                                  &why);
    if (!lock_) {
      // Another instance holds the data folder: its window comes to the front
      // and this one ends, starting nothing. When that cannot be done either,
      // this launch says why before it ends.
      bool held = why == std::errc::operation_would_block;
      if (held && platform_.activate_running_instance()) return false;
      std::string text = held ? kInstanceNotAnswering
                              : std::string(kDataFolderUnusable) + " (" + folders.data.string() + "): " +
                                    why.message() + ".";
      NativeLog::start(folders.logs, options_.home);
      NativeLog::write("launch_refused", "error",
                       {{"error", held ? std::string("InstanceLocked: another instance holds the data folder and did "
                                                     "not answer")
                                       : "LockFailed: " + why.message()}});
      NativeLog::flush();
      platform_.show_alert(kNotStartedTitle, text);
      return false;
    }
    NativeLog::start(folders.logs, options_.home);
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
  // What a write cut off by an earlier end left behind.
  if (!folders.config.empty()) remove_temporaries(folders.config, {kDefaultsFile});
  platform_.load_html(kPlaceholderPage);
  NativeLog::write("launch", "info",
                   {{"version", options_.version}, {"macos", platform_.os_version()}, {"bundle", options_.bundle}});
  start_backend();
  return true;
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
  auto layout = choose_backend_layout(options_.host_folder, options_.dev_backend);
  if (!layout) return;
  std::vector<std::string> env = backend_environment(current_environment(), options_.folders.data, layout->models);
  int err = open_stderr_log(options_.folders.logs);
  int pid = 0;
  try {
    pid = host::start_backend(*layout, env, err);
  } catch (const ProcessStartError& e) {
    if (err >= 0) close(err);
    NativeLog::write("engine_start_failed", "error", {{"error", std::string("ProcessStartError: ") + e.what()}});
    show_engine_failed(kEngineCannotRun);
    return;
  }
  if (err >= 0) close(err);
  backend_pid_ = pid;
  stop_asked_ = false;
  backend_running_->store(true);
  platform_.watch_child(pid, [this, pid](int status) { backend_exited(pid, status); });
  // The wait may end after the application has ended (a quit or relaunch,
  // or a test that is over): then it touches nothing but its own copies.
  platform_.run_in_background([this, pid, wait_ready = options_.wait_ready, &platform = platform_, ending = ending_] {
    Readiness r = wait_ready(pid);
    std::lock_guard lock(ending->mutex);
    if (ending->ended) return;
    platform.run_on_main([this, pid, r] { backend_answered(pid, r); });
  });
}

namespace {
constexpr const char* kPortInUse = "PortInUse: another program is listening on 127.0.0.1:5173";
}

void App::backend_answered(int pid, Readiness r) {
  if (pid != backend_pid_ || engine_failed_) return;  // a retry started another child meanwhile
  // The page is loaded only from our own running child: its listener is
  // checked once more right before.
  PortOwner holder = r == Readiness::foreign ? PortOwner::other : options_.port_owner(pid);
  if (holder == PortOwner::child && backend_running_->load()) {
    platform_.load_url(kBaseUrl);
    engine_page_ = true;
    gate_.open(pid);
    // Parts left on disk are handed over once per launch; their uploads
    // wait on the gate.
    if (recording_ && !parts_resent_) {
      parts_resent_ = true;
      platform_.run_in_background([recording = recording_, ending = ending_] {
        std::lock_guard lock(ending->mutex);
        if (!ending->ended) recording->retry_stored_parts();
      });
    }
    return;
  }
  if (holder == PortOwner::other) {
    NativeLog::write("engine_start_failed", "error", {{"error", kPortInUse}});
    show_engine_failed(kPortTaken);
  } else if (r == Readiness::ready) {
    show_engine_failed("", kEngineStopped);  // it answered, then ended
  } else {
    NativeLog::write("engine_start_failed", "error",
                     {{"error", "EngineDidNotStart: nothing listens on 127.0.0.1:5173"}});
    show_engine_failed(kEngineDidNotStart);
  }
}

void App::engine_lost(PortOwner holder) {
  if (!engine_page_) return;
  NativeLog::write("engine_lost", "error",
                   {{"error", holder == PortOwner::other ? kPortInUse
                                                         : "EngineGone: nothing listens on 127.0.0.1:5173"}});
  if (holder == PortOwner::other) {
    show_engine_failed(kPortTaken);
  } else {
    show_engine_failed("", kEngineStopped);
  }
}

void App::show_engine_failed(const std::string& reason, const std::string& headline) {
  engine_failed_ = true;
  engine_page_ = false;
  gate_.close();
  platform_.load_html(engine_failed_page(reason, headline));
}

void App::retry_engine() {
  if (!engine_failed_) return;
  if (!refused_.empty()) {
    // The folders are checked again by a new instance.
    relaunch();
    return;
  }
  engine_failed_ = false;
  stop_backend_and_wait();
  platform_.load_html(kPlaceholderPage);
  start_backend();
}

void App::backend_exited(int pid, int wait_status) {
  ExitLine line = engine_exit_line(wait_status);
  NativeLog::write("engine_exit", line.level, line.fields);
  // A child that ended before a retry started the next one says nothing
  // about the next one.
  if (pid != backend_pid_) return;
  backend_running_->store(false);
  // An end this host did not ask for: nothing more goes to the port, and
  // the window says so. While the readiness wait runs, the wait tells.
  if (!stop_asked_ && engine_page_) show_engine_failed("", kEngineStopped);
}

void App::will_terminate() {
  mark_ended();
  gate_.close();
  if (backend_pid_ > 0 && backend_running_->load()) {
    stop_asked_ = true;
    kill(backend_pid_, SIGTERM);
  }
}

void App::stop_backend_and_wait() {
  if (backend_pid_ <= 0 || !backend_running_->load()) return;
  stop_asked_ = true;
  gate_.close();
  kill(backend_pid_, SIGTERM);
  if (wait_ended(backend_pid_, options_.backend_stop_wait)) return;
  kill(backend_pid_, SIGKILL);
  wait_ended(backend_pid_, std::chrono::milliseconds(2000));
}

void App::relaunch() {
  if (recording_ && recording_->active()) return;
  stop_backend_and_wait();
  if (lock_) lock_->release();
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
    return;
  }
  if (!message_allowed(main_frame_uri)) return;
  // Only a page of our checked engine speaks here, and only while the
  // port's listener is still that engine.
  if (!engine_page_ || !gate_.check()) return;
  handle_script_message(body, *this);
}

void App::log(const std::string& ev, const Json& fields) { NativeLog::write(ev, "info", fields); }

void App::export_failed(const std::string& reason, const std::string& description) {
  NativeLog::write("export_failed", "error", {{"error", description}});
  send_to_page({{"event", "export_error"}, {"message", export_failure_message(reason)}});
}

void App::send_to_page(const Json& event) {
  auto script = event_script(event);
  if (!script) return;
  platform_.run_on_main([this, s = std::move(*script)] {
    if (window_built_) platform_.evaluate_script(s);
  });
}

void App::start(const StartOptions& options) {
  if (recording_) recording_->start(options);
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
