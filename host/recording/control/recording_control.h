// The application's side of recording: the page's start, stop and keep,
// the recorder's rule callbacks with their page events and notifications,
// the upload of finished parts, and the microphone's name and volume.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app.h"
#include "core/platform.h"
#include "recording/microphone.h"
#include "recording/part_upload.h"
#include "recording/recorder.h"

namespace velatone::host {

inline constexpr const char* kMicAccessOff =
    "Microphone access is off. Enable it in System Settings \u2192 Privacy & Security \u2192 Microphone.";
inline constexpr const char* kWriteFailed = "Could not write the recording to disk.";
inline constexpr const char* kMicLostStopped = "The microphone was disconnected. The recording was stopped and saved.";
inline constexpr const char* kMicLost =
    "The microphone was disconnected. Only the computer's sound is being recorded now.";

// What the page is told when writing works again after losing `frames_lost`
// frames: "The recording is being written to disk again. 3 seconds could
// not be saved." (whole seconds, rounded up).
std::string write_resumed_message(std::int64_t frames_lost);

// What the page shows while the recording cannot be written to `folder`
// (the error `code`): kWriteFailed, why, what is being lost and what to do.
std::string write_failed_message(const fs::path& folder, std::error_code code);

// What the page is told at the stop of a recording that lost audio: what
// was kept and what was lost (m:ss or h:mm:ss); with nothing kept, where
// and what to do.
std::string stop_summary_message(const NativeRecorder::Totals& totals, const fs::path& folder);

struct ControlHooks {
  // The page's event sender (any thread).
  std::function<void(const Json& event)> send_to_page;
  // The host log (any thread); default: the native log.
  std::function<void(std::string_view ev, std::string_view level, const Json& fields)> log;
  // Whether the microphone may be used; asked at every start (default: yes).
  std::function<bool()> mic_access;
};

class RecordingController : public RecordingControl {
 public:
  // Installs the recorder's callbacks; every object must outlive this one.
  RecordingController(Platform& platform, NativeRecorder& recorder, Microphone& mic, Notifier& notifier,
                      PartUploader& uploader, ControlHooks hooks);
  // Later callbacks of the recorder, and tasks still queued, do nothing; a
  // start, stop or callback in progress is waited for, so that nothing it
  // uses is destroyed under it.
  ~RecordingController() override;

  bool active() const override;
  double elapsed() const override;
  std::optional<std::string> write_problem() const override;
  // Main thread. The recorder's own start and stop run in the background;
  // their events follow on the main thread.
  void start(const StartOptions& options) override;
  void stop() override;
  void keep() override;
  void mic_info() override;
  void mic_volume(float volume) override;
  void retry_stored_parts() override;

 private:
  void log(std::string_view ev, std::string_view level, const Json& fields = Json::object());
  void send(const Json& event);
  Json mic_event(const char* name);
  // "stopped", with what was kept and lost when the recording lost audio.
  Json stopped_event();
  void set_write_problem(std::optional<std::string> message);
  // Runs `task` on the main thread if this object still exists then.
  void on_main(std::function<void()> task);
  // Runs `task` on a background thread unless this object ends first; its
  // end waits for the task.
  void in_background(std::function<void()> task);

  // Calls from other threads pass it while this object lives; its end
  // closes it and waits for those inside.
  struct Gate {
    std::mutex mutex;
    std::condition_variable left;
    bool open = true;
    int inside = 0;
  };
  // Holds the gate while it lives; false when the gate was closed.
  class Pass {
   public:
    explicit Pass(std::shared_ptr<Gate> gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    std::shared_ptr<Gate> gate_;
    bool entered_ = false;
  };

  Platform& platform_;
  NativeRecorder& recorder_;
  Microphone& mic_;
  Notifier& notifier_;
  PartUploader& uploader_;
  ControlHooks hooks_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool starting_ = false;  // main thread: a start runs in the background
  mutable std::mutex problem_mutex_;
  std::optional<std::string> write_problem_;  // while the recording cannot be written
};

}  // namespace velatone::host
