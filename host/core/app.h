// The application delegate: the launch sequence, the backend child and its
// readiness, the bridge's actions, quitting and relaunching. Runs on the
// main thread unless a function says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/backend_process.h"
#include "core/bridge.h"
#include "core/drag_strip.h"
#include "core/engine_gate.h"
#include "core/engine_supervisor.h"
#include "core/http_client.h"
#include "core/instance_lock.h"
#include "core/menu.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/readiness.h"
#include "core/texts.h"

namespace velatone::host {

// The recording side of the host; the application records nothing until
// one is installed, and ignores the recording commands.
class RecordingControl {
 public:
  virtual ~RecordingControl() = default;
  virtual bool active() const = 0;
  virtual void start(const StartOptions& options) = 0;
  virtual void stop() = 0;
  virtual void keep() = 0;
  virtual void mic_info() = 0;
  virtual void mic_volume(float volume) = 0;
  // Seconds the running recording has lasted so far; 0 when none runs.
  virtual double elapsed() const { return 0; }
  // While the running recording cannot be written to disk: what the page
  // shows about it.
  virtual std::optional<std::string> write_problem() const { return std::nullopt; }
  // Sends the parts left on disk; runs on a background thread.
  virtual void retry_stored_parts() = 0;
};

// The permission side of the host; "perms" events need one.
class PermissionControl {
 public:
  virtual ~PermissionControl() = default;
  // Sends "perms" with the current status (probing when asked).
  virtual void send_status(bool probe) = 0;
  virtual void request(const std::string& which) = 0;
  // The "open_sound" and "open_privacy" commands.
  virtual void open_settings() = 0;
};

// The page shown when the backend cannot be started, another program holds
// its port or the engine ended for good: `headline` (kEngineFailed unless
// given), `reason` below it when not empty, and a kTryAgain button that
// sends kRetryCommand. With `recording` (seconds recorded so far) it also
// shows the running recording, its time counting on, and a Stop button
// that sends "stop"; the page's "stopped" event hides them.
std::string engine_failed_page(const std::string& reason, const std::string& headline = kEngineFailed,
                               std::optional<double> recording = std::nullopt);

// The failure page's reason when another backend, not started by this
// window, holds the data folder `data`: what it is and what to do.
std::string data_folder_busy_text(const std::filesystem::path& data);

struct AppOptions {
  HostFolders folders;
  std::string home;               // written as "~" in the log
  std::filesystem::path host_folder;  // the host executable's folder (packaged layout)
  std::filesystem::path dev_backend;  // development backend folder; "" for none
  // The backend's address; tests of the support report point it elsewhere.
  std::string base_url = "http://127.0.0.1:5173/";
  std::string version = "?";
  std::string bundle = "?";
  bool relaunched = false;        // waits for the instance that relaunched it
  std::function<bool()> cpu_ok;   // default: this processor
  // The port the window holds for its engines (ListenSockets); 0 takes a
  // free one.
  int port = kBackendPort;
  // Who listens on the port for the child `pid`; default: our held sockets
  // (the child while it runs), else port_owner.
  std::function<PortOwner(int pid)> port_owner;
  // Waits for the child `pid` (background thread); default: 120 probes of
  // "api/record" on the held port, 0.25 s apart.
  std::function<Readiness(int pid)> wait_ready;
  // One light request to the running engine (background thread); true when
  // any answer came. Default: a GET of "api/record" on the held port,
  // waiting a third of hung_after at most.
  std::function<bool()> health_probe;
  std::chrono::milliseconds probe_interval{3000};
  // An engine that answers nothing for this long is hung.
  std::chrono::milliseconds hung_after{30000};
  // The pause before the first restart; each further one within the
  // restart rule's window waits twice as long as the one before.
  std::chrono::milliseconds restart_pause{1000};
  // How long the page may take to keep its edits before the failure page.
  std::chrono::milliseconds edits_wait{2000};
  std::chrono::milliseconds lock_wait_after_relaunch{10000};
  std::chrono::milliseconds backend_stop_wait{5000};
};

class App : public BridgeActions {
 public:
  App(Platform& platform, AppOptions options);
  ~App() override;

  // The first steps of the launch: sets the file-creation mask to 077,
  // checks the processor (false, after its alert, when it cannot run the
  // recogniser), then checks the folders (check_host_folders), after which
  // folders() holds them resolved. Once per object; launch() calls it when
  // it was not called before.
  bool prepare();
  const HostFolders& folders() const { return options_.folders; }

  // The launch sequence. False when the application must end at once (this
  // processor cannot run the recogniser, after its alert; or another
  // instance holds the data folder, after asking it to show its window, or
  // after an alert and a "launch_refused" line when that fails or the lock
  // cannot be had at all). A refused folder shows the failure page naming it
  // and why, logged as "folder_refused" (on standard error when the data
  // folder is the one), and starts no backend; its button checks the
  // folders again in this process and goes on with the launch once they
  // pass.
  //
  // The engine: the window takes the port's listening sockets before the
  // first engine starts and hands them to every engine. An engine that ends
  // unasked, or answers nothing for hung_after, is ended and started again
  // on them after a pause (RestartRule: 3 in 10 minutes, restart_pause
  // doubling), logged as "engine_restart"; the editor page stays, told
  // "engine_restarting" and then "engine_back" with what the new engine
  // told over its page channel (PageSecrets), when it did: its public key
  // as `proof`, the page `key` and the `page` token of its start. Past the
  // rule the window
  // logs "engine_failed", the page is told "engine_failed" and the failure
  // page follows its "edits_kept", or edits_wait. An engine that ended while
  // another backend holds the data folder is not started again and counts no
  // restart: the failure page says so (data_folder_busy_text), logged as
  // "engine_start_failed".
  bool launch();

  // The application is ending: asks the backend to terminate, not waiting.
  // The listening sockets close: no engine starts after this.
  // Background work of this object touches nothing more (a readiness wait
  // still running sends no stored parts); work already doing so is waited
  // for.
  void will_terminate();
  void became_active();
  void menu_action(MenuAction action);
  // A message to the handler "native" while the main frame shows
  // `main_frame_uri`; messages from other pages are ignored, except the
  // failure page's retry, which starts the backend again, and its "stop".
  // Our page's messages are taken only while the engine gate passes, or
  // while its engine is being started again.
  void script_message(const Json& body, const std::string& main_frame_uri);

  // Open while the window shows a page of our own checked backend; part
  // uploads and re-sends wait on it. Lives as long as this object.
  EngineGate& engine_gate() { return gate_; }

  // An export did not reach its file: logs "export_failed" with
  // `description` and sends the page "export_error" with the message for
  // `reason` and, when it could not be written there, the `folder` chosen.
  // Any thread.
  void export_failed(const std::string& reason, const std::string& description,
                     const std::filesystem::path& folder = {});

  void set_recording(RecordingControl* recording) { recording_ = recording; }
  void set_permissions(PermissionControl* permissions) { permissions_ = permissions; }

  DragStrip& drag_strip() { return strip_; }
  bool page_ready() const { return page_ready_; }
  int backend_pid() const { return backend_pid_; }
  bool window_built() const { return window_built_; }

  // BridgeActions; send_to_page may be called on any thread.
  void log(const std::string& ev, const Json& fields) override;
  void send_to_page(const Json& event) override;
  void start(const StartOptions& options) override;
  void stop() override;
  void keep() override;
  void perms(bool probe) override;
  void perm_request(const std::string& which) override;
  void ready() override;
  void drag_zones(const std::vector<Rect>& holes) override;
  void summarize(const std::string& sid, const std::string& text) override;
  void open_ai_settings() override;
  void support_report(const std::string& note, const Json& client, const std::optional<std::string>& email) override;
  void relaunch() override;
  void mic_info() override;
  void mic_volume(float volume) override;
  void open_sound() override;
  void open_privacy() override;
  void open_url(const std::string& url) override;
  void record_state() override;
  void edits_kept() override;

 private:
  void start_backend();
  void support_reply(const HttpReply& reply, const std::string& note, const std::optional<std::string>& email);
  void deliver_support_report(const std::string& archive, const std::string& file_name, const std::string& id,
                              const std::string& note, const std::optional<std::string>& email);
  void backend_exited(int pid, int wait_status);
  void backend_answered(int pid, Readiness readiness, const std::optional<PageSecrets>& secrets);
  // The engine `pid` ended unasked or is hung: it is ended and started
  // again while the rule allows, else the window gives up (give_up).
  void engine_down(int pid, const char* reason);
  void give_up(const char* reason);
  // The engine ended because another backend holds the data folder: the
  // failure page says so, with what to do; nothing is restarted.
  void data_folder_busy();
  bool data_folder_held_by_another_backend() const;
  // The editor page is told "engine_failed"; the failure page, with
  // `reason` (HTML) below kEngineStopped, follows its kept edits.
  void leave_editor_page(const std::string& reason);
  void watch_health(int pid);
  // Takes the data folder: its private tree, the instance lock, the log.
  // False, with `why` for the user and `held` when another instance has it.
  bool take_data_folder(std::string& why, bool& held);
  // Logs "launch_refused" with what take_data_folder found.
  void log_refusal();
  // What follows the folders' check: the placeholder, "launch", the engine.
  void start_engine_first_time();
  void recheck_folders();
  // The gate found another program, or nothing, on the port.
  void engine_lost(PortOwner holder);
  void show_engine_failed(const std::string& reason, const std::string& headline = kEngineFailed);
  void show_folder_refused();
  void retry_engine();
  // Terminates the backend and waits up to backend_stop_wait, then kills it.
  void stop_backend_and_wait();

  // Background work goes on only while `ended` is false, holding `mutex`.
  // `watch` counts health watches: a watch ends once it is no longer the
  // latest. `changed` wakes waits when either changes.
  struct Ending {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    unsigned watch = 0;
  };
  void stop_health_watch();
  // The engine as background threads see it; the sockets are set once,
  // before the first engine starts.
  struct Engine {
    std::optional<ListenSockets> sockets;
    std::atomic<int> pid{0};
    std::atomic<bool> running{false};
  };
  void mark_ended();

  Platform& platform_;
  AppOptions options_;
  std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
  DragStrip strip_;
  std::unique_ptr<InstanceLock> lock_;
  RecordingControl* recording_ = nullptr;
  PermissionControl* permissions_ = nullptr;
  int backend_pid_ = 0;
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
  RestartRule restarts_;
  bool restarting_ = false;      // the editor page stays while a new engine starts
  bool awaiting_edits_ = false;  // "engine_failed" sent; the failure page follows
  std::string stopped_reason_;   // what that page says below its first line
  unsigned give_up_count_ = 0;   // tells a late edits_wait from the current one
  unsigned restart_count_ = 0;   // tells a late restart pause from the current one
  bool stop_asked_ = false;      // this host ends backend_pid_: its exit is expected
  bool page_ready_ = false;
  bool window_built_ = false;
  bool engine_failed_ = false;   // the failure page is shown
  bool engine_page_ = false;     // the page of the checked backend is shown
  bool parts_resent_ = false;    // stored parts were handed to the recording side
  EngineGate gate_;
  std::optional<bool> prepared_;  // prepare()'s answer, once it ran
  HostFolders wanted_folders_;     // as given, checked again by "Try again"
  std::filesystem::path refused_;  // the folder refused at launch, if any
  std::string refused_why_;
  std::string refusal_;  // why the data folder could not be taken, for the log
};

}  // namespace velatone::host
