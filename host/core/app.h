// The application delegate: the launch sequence, the backend child and its
// readiness, the bridge's actions, quitting and relaunching. Runs on the
// main thread unless a function says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/bridge.h"
#include "core/drag_strip.h"
#include "core/engine_gate.h"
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
// its port or the running backend ended: `headline` (kEngineFailed unless
// given), `reason` below it when not empty, and a kTryAgain button that
// sends kRetryCommand.
std::string engine_failed_page(const std::string& reason, const std::string& headline = kEngineFailed);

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
  // Who listens on 127.0.0.1:5173 for the child `pid`; default: port_owner.
  std::function<PortOwner(int pid)> port_owner;
  // Waits for the child `pid` (background thread); default: 120 probes of
  // 127.0.0.1:5173, 0.25 s apart.
  std::function<Readiness(int pid)> wait_ready;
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
  // folder is the one), and starts no backend; its button starts a new
  // instance.
  bool launch();

  // The application is ending: asks the backend to terminate, not waiting.
  // Background work of this object touches nothing more (a readiness wait
  // still running sends no stored parts); work already doing so is waited
  // for.
  void will_terminate();
  void became_active();
  void menu_action(MenuAction action);
  // A message to the handler "native" while the main frame shows
  // `main_frame_uri`; messages from other pages are ignored, except the
  // failure page's retry, which starts the backend again. Our page's
  // messages are taken only while the engine gate passes.
  void script_message(const Json& body, const std::string& main_frame_uri);

  // Open while the window shows a page of our own checked backend; part
  // uploads and re-sends wait on it. Lives as long as this object.
  EngineGate& engine_gate() { return gate_; }

  // An export did not reach its file: logs "export_failed" with
  // `description` and sends the page "export_error" with the message for
  // `reason`. Any thread.
  void export_failed(const std::string& reason, const std::string& description);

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

 private:
  void start_backend();
  void support_reply(const HttpReply& reply, const std::string& note, const std::optional<std::string>& email);
  void deliver_support_report(const std::string& archive, const std::string& file_name, const std::string& id,
                              const std::string& note, const std::optional<std::string>& email);
  void backend_exited(int pid, int wait_status);
  void backend_answered(int pid, Readiness readiness);
  // The gate found another program, or nothing, on the port.
  void engine_lost(PortOwner holder);
  void show_engine_failed(const std::string& reason, const std::string& headline = kEngineFailed);
  void show_folder_refused();
  void retry_engine();
  // Terminates the backend and waits up to backend_stop_wait, then kills it.
  void stop_backend_and_wait();

  // Background work goes on only while `ended` is false, holding `mutex`.
  struct Ending {
    std::mutex mutex;
    bool ended = false;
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
  std::shared_ptr<std::atomic<bool>> backend_running_ = std::make_shared<std::atomic<bool>>(false);
  bool stop_asked_ = false;      // this host ends backend_pid_: its exit is expected
  bool page_ready_ = false;
  bool window_built_ = false;
  bool engine_failed_ = false;   // the failure page is shown
  bool engine_page_ = false;     // the page of the checked backend is shown
  bool parts_resent_ = false;    // stored parts were handed to the recording side
  EngineGate gate_;
  std::optional<bool> prepared_;  // prepare()'s answer, once it ran
  std::filesystem::path refused_;  // the folder refused at launch, if any
  std::string refused_why_;
};

}  // namespace velatone::host
