/*
 * Turns the recorder's callbacks and the page's commands into page events, log lines,
 * notifications and part uploads. Slow work such as starting and stopping goes to a background
 * task, which hands its result to the main loop through on_main. Callbacks and queued tasks first
 * take a Pass on a shared gate, and the destructor closes that gate and waits for those inside, so
 * late ones do nothing. The current write problem is kept under its own mutex, set and cleared by
 * the write callbacks and cleared again on a stop.
 */
#include "recording/control/recording_control.h"

#include <cerrno>
#include <cstdio>

#include "core/native_log.h"
#include "recording/rec_error.h"

namespace velatone::host {

std::string write_resumed_message(std::int64_t frames_lost) {
  // Rounds up, so a single lost frame already reads as 1 second and one frame more than a full
  // second as 2. Zero frames give 0, and the sentence about the loss is left out.
  std::int64_t seconds = (frames_lost + kFramesPerSecond - 1) / kFramesPerSecond;
  std::string text = "The recording is being written to disk again.";
  if (seconds > 0)
    text += " " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + " could not be saved.";
  return text;
}

namespace {

// "0:05", "12:34", "1:02:03".
std::string clock_text(std::int64_t seconds) {
  // 3599 seconds still take the short form, "59:59"; 3600 switch to hours, "1:00:00". Minutes are
  // taken modulo 60 only in the long form: 3723 gives 62 minutes, shown as 1 hour and 02.
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace

std::string write_failed_message(const fs::path& folder, std::error_code code) {
  std::string text = kWriteFailed;
  // Drops the last character of kWriteFailed so that the sentence can go on with the folder and
  // the cause; the constant must not be empty.
  text.pop_back();
  // std::errc has no value for an exhausted disk quota, so EDQUOT is compared by number. To the
  // user it means the same as a full disk.
  if (code == std::errc::no_space_on_device || code.value() == EDQUOT)
    return text + ": there is no free space in " + folder.string() +
           ". What is being recorded now is lost. Free up space on that disk; the recording is saved "
           "again as soon as there is room.";
  std::string why = code ? code.message() : "it failed";
  return text + " in " + folder.string() + " (" + why +
         "). What is being recorded now is lost until that folder can be written again.";
}

std::string stop_summary_message(const NativeRecorder::Totals& totals, const fs::path& folder) {
  // Kept time rounds down and lost time rounds up, so the message does not overstate what was
  // saved: 2.5 seconds kept and 0.2 lost read as 0:02 and 0:01. The test for nothing saved uses
  // frames, not these seconds.
  std::int64_t kept = totals.kept / kFramesPerSecond;
  std::int64_t lost = (totals.lost + kFramesPerSecond - 1) / kFramesPerSecond;
  if (totals.kept == 0)
    return "The recording was stopped. Nothing of it was saved: the " + clock_text(lost) +
           " recorded could not be written to disk in " + folder.string() +
           ". Make sure that disk has free space and the folder can be written, then record again.";
  return "The recording was stopped. " + clock_text(kept) + " of it was saved; " + clock_text(lost) +
         " could not be written to disk and is lost.";
}

RecordingController::RecordingController(Platform& platform, NativeRecorder& recorder, Microphone& mic,
                                         Notifier& notifier, PartUploader& uploader, ControlHooks hooks)
    : platform_(platform), recorder_(recorder), mic_(mic), notifier_(notifier), uploader_(uploader),
      hooks_(std::move(hooks)) {
  // Each callback holds its own reference to the gate. The callbacks stay in the recorder after
  // this controller is gone, and the gate must still exist then to tell them not to touch `this`.
  auto gate = gate_;
  recorder_.on_part = [this, gate](const Part& part) {
    Pass pass(gate);
    if (!pass) return;
    on_main([this, part] { uploader_.upload(part, false); });
  };
  recorder_.on_silence = [this, gate](std::int64_t minutes) {
    Pass pass(gate);
    if (!pass) return;
    send(Json{{"event", "silence"}, {"minutes", minutes}});
    notifier_.post("Still recording?", "Nothing has been heard for " + std::to_string(minutes) +
                                           " minutes. Velatone will stop and save soon unless you keep recording.");
  };
  recorder_.on_quiet_mic = [this, gate] {
    Pass pass(gate);
    if (!pass) return;
    log("quiet_mic", "warn", mic_.info().json());
    on_main([this] { send(mic_event("quiet_mic")); });
  };
  recorder_.on_auto_stop = [this, gate](const std::string& reason) {
    Pass pass(gate);
    if (!pass) return;
    // The stop runs in the background and sends nothing when stop_requested() answers false. The
    // totals are read there, once the stop is through, and the finished event is copied into the
    // main task.
    in_background([this, reason] {
      if (!recorder_.stop_requested()) return;
      uploader_.retry_waiting();
      Json stopped = stopped_event();
      on_main([this, reason, stopped] {
        // The page gets "stopped" before "autostopped", both from one main task, so no other main
        // task runs between them.
        send(stopped);
        Json autostopped{{"event", "autostopped"}, {"reason", reason}};
        if (reason == "microphone") autostopped["message"] = kMicLostStopped;
        send(autostopped);
        if (reason == "silence")
          notifier_.post("Recording stopped", "Nothing was heard for a while, so the recording was stopped and saved.");
      });
    });
  };
  recorder_.on_write_failed = [this, gate](std::error_code code) {
    Pass pass(gate);
    if (!pass) return;
    std::string message = write_failed_message(recorder_.recordings(), code);
    // Stored before the event goes out, so whoever asks write_problem() on receiving it already
    // finds the message.
    set_write_problem(message);
    send(Json{{"event", "write_failed"}, {"message", message}, {"folder", recorder_.recordings().string()}});
  };
  recorder_.on_write_resumed = [this, gate](std::int64_t frames_lost) {
    Pass pass(gate);
    if (!pass) return;
    set_write_problem(std::nullopt);
    send(Json{{"event", "write_resumed"}, {"message", write_resumed_message(frames_lost)}});
    // The disk takes data again: parts that could not be sent try now.
    uploader_.retry_waiting();
  };
  recorder_.on_mic_lost = [this, gate] {
    Pass pass(gate);
    if (!pass) return;
    send(Json{{"event", "mic_lost"}, {"message", kMicLost}});
  };
}

// Once the gate is closed no new Pass enters, and the wait lasts until those inside have left,
// including a background start or stop still at work. It must not run inside a Pass, since it
// would then wait for itself.
RecordingController::~RecordingController() {
  std::unique_lock lock(gate_->mutex);
  gate_->open = false;
  gate_->left.wait(lock, [&] { return gate_->inside == 0; });
}

// The mutex is held only while counting, not while the work runs. Callbacks on several threads can
// therefore be inside together, and a Pass may be taken within another without deadlock. One
// refused here stays false and is not counted out later.
RecordingController::Pass::Pass(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {
  std::lock_guard lock(gate_->mutex);
  if (!gate_->open) return;
  ++gate_->inside;
  entered_ = true;
}

RecordingController::Pass::~Pass() {
  if (!entered_) return;
  std::lock_guard lock(gate_->mutex);
  if (--gate_->inside == 0) gate_->left.notify_all();
}

void RecordingController::log(std::string_view ev, std::string_view level, const Json& fields) {
  if (hooks_.log) hooks_.log(ev, level, fields);
  else NativeLog::write(ev, level, fields);
}

void RecordingController::send(const Json& event) {
  if (hooks_.send_to_page) hooks_.send_to_page(event);
}

Json RecordingController::mic_event(const char* name) {
  Json event{{"event", name}};
  event.update(mic_.info().json());
  return event;
}

// The wrapper captures the gate and not `this`, because the task may run after the controller is
// destroyed. The task itself may use `this` freely, as it runs only within a Pass.
void RecordingController::on_main(std::function<void()> task) {
  platform_.run_on_main([gate = gate_, task = std::move(task)] {
    Pass pass(gate);
    if (pass) task();
  });
}

void RecordingController::in_background(std::function<void()> task) {
  platform_.run_in_background([gate = gate_, task = std::move(task)] {
    Pass pass(gate);
    if (pass) task();
  });
}

bool RecordingController::active() const { return recorder_.active(); }

std::optional<std::string> RecordingController::write_problem() const {
  std::lock_guard lock(problem_mutex_);
  return write_problem_;
}

void RecordingController::set_write_problem(std::optional<std::string> message) {
  std::lock_guard lock(problem_mutex_);
  write_problem_ = std::move(message);
}

// Call this only after the recorder has stopped: it reads the totals of the last recording and
// also clears the write problem. Without lost frames the event carries no seconds and no message.
Json RecordingController::stopped_event() {
  set_write_problem(std::nullopt);
  Json event{{"event", "stopped"}};
  NativeRecorder::Totals totals = recorder_.last_totals();
  if (totals.lost > 0) {
    event["kept_seconds"] = totals.kept / kFramesPerSecond;
    event["lost_seconds"] = (totals.lost + kFramesPerSecond - 1) / kFramesPerSecond;
    event["message"] = stop_summary_message(totals, recorder_.recordings());
  }
  return event;
}

double RecordingController::elapsed() const { return recorder_.elapsed_seconds(); }

void RecordingController::start(const StartOptions& o) {
  // A press while a recording runs or starts starts, logs and tells
  // nothing here (the application answers with the recording's state); the
  // first start's events follow.
  if (starting_ || recorder_.active()) return;
  if (hooks_.mic_access && !hooks_.mic_access()) {
    send(Json{{"event", "error"}, {"message", kMicAccessOff}});
    return;
  }
  // Covers the time until the background start has reported back, when the recorder may not be
  // active yet; a second press would otherwise start twice. Both outcomes reset it on the main
  // loop before sending their event.
  starting_ = true;
  in_background([this, o] {
    try {
      std::optional<std::string> warning = recorder_.start(o.system, o.split_seconds, o.silence_minutes, o.max_seconds);
      on_main([this, o, warning] {
        starting_ = false;
        Json mic = mic_.info().json();
        log("record_start", "info",
            Json{{"system_requested", o.system},
                 {"system_on", o.system && !warning},
                 {"split_minutes", o.split_seconds / 60},
                 {"max_minutes", o.max_seconds / 60},
                 {"mic_volume", mic["volume"]}});
        send(Json{{"event", "started"}, {"warning", warning ? Json(*warning) : Json(nullptr)}, {"mic", mic}});
      });
    } catch (const std::exception& e) {
      // The exception is gone by the time the main task runs, so its texts are copied out here:
      // the full one for the log, the user's one for the page.
      std::string full = full_description(e), user = user_description(e);
      on_main([this, full, user] {
        starting_ = false;
        log("record_start_failed", "error", Json{{"error", full}});
        send(Json{{"event", "error"}, {"message", "Could not start recording: " + user}});
      });
    }
  });
}

// When the recorder's stop() answers false, the page and the log get nothing. Otherwise the event
// is built in the background after the stop, and only logging and sending are left to the main
// loop.
void RecordingController::stop() {
  in_background([this] {
    if (!recorder_.stop()) return;
    // Parts still waiting for a try go with the last one.
    uploader_.retry_waiting();
    Json stopped = stopped_event();
    on_main([this, stopped] {
      log("record_stop", "info");
      send(stopped);
    });
  });
}

void RecordingController::keep() { recorder_.keep(); }

void RecordingController::mic_info() { send(mic_event("mic")); }

// The event reads the microphone again after the change, so the page shows the volume really in
// force; when setting it fails, nothing is sent.
void RecordingController::mic_volume(float volume) {
  if (mic_.set_volume(volume)) send(mic_event("mic"));
}

void RecordingController::retry_stored_parts() { uploader_.retry_stored(); }

}  // namespace velatone::host
