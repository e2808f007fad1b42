// The host's one recorder: captures the default microphone and, when asked,
// the computer's own sound through an AudioSource, keeps both in pending
// buffers and once a second hands them to the writer (part_writer.h) on its
// writer thread ("audio.write").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json.h"
#include "recording/audio_source.h"
#include "recording/part_writer.h"
#include "recording/pending_samples.h"
#include "recording/write_queue.h"

namespace velatone::host {

inline constexpr const char* kSystemAudioWarning =
    "Computer audio isn't allowed yet, so only your microphone is being recorded.";

// The shortest part: a start needs room for one on the recordings folder's
// disk.
inline constexpr std::int64_t kMinPartSeconds = 60;

// Whether `folder`'s disk has room for `bytes` more: reserves them in an
// unnamed file there and lets them go. Throws RecError 4, naming the
// folder and the megabytes needed, when the disk lacks the room (or the
// user's quota is reached); any other failure of the check counts as room.
void check_room(const fs::path& folder, std::int64_t bytes);

// What the recorder asks of the application. Every member may be left
// empty. Called on the thread that calls start() unless said otherwise.
struct RecorderHooks {
  // The host log; called from any thread.
  std::function<void(std::string_view ev, std::string_view level, const Json& fields)> log;
  // Whether capturing the computer's sound is allowed now (default: yes),
  // and whether the user was ever asked for it (the user default
  // "screenAsked", default: no).
  std::function<bool()> capture_allowed;
  std::function<bool()> capture_asked;
  // The outcome of the last start of the computer's sound ("screenWorked").
  std::function<void(bool)> capture_worked;
  // Silences the application's own playback while the computer's sound is
  // captured, so that it stays out of the recording (true), and lets it be
  // heard again (false).
  std::function<void(bool)> mute_own_audio;
};

struct RecorderOptions {
  fs::path recordings;  // the recordings folder, made at each start
  // The flush period; zero starts no timer (flush_now() then drives the
  // writer).
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  std::size_t max_backlog = kMaxBacklog;
};

class NativeRecorder {
 public:
  // `source` must outlive the recorder.
  NativeRecorder(AudioSource& source, RecorderOptions options, RecorderHooks hooks = {});
  // Ends the capture and the writer thread without a final flush: the open
  // part stays on disk as written up to the last flush.
  ~NativeRecorder();
  NativeRecorder(const NativeRecorder&) = delete;
  NativeRecorder& operator=(const NativeRecorder&) = delete;

  // Called on the writer thread; set them before the first start. They
  // must not call back into the recorder synchronously.
  std::function<void(const Part&)> on_part;
  std::function<void(std::int64_t minutes)> on_silence;
  std::function<void(const std::string& reason)> on_auto_stop;
  std::function<void()> on_quiet_mic;
  // Writing to disk failed (once per run of failures, with the error's
  // code), and writing works again after a run that lost `frames_lost`
  // frames.
  std::function<void(std::error_code code)> on_write_failed;
  std::function<void(std::int64_t frames_lost)> on_write_resumed;
  // The microphone was lost while the computer's sound goes on recording.
  // When nothing is left that records, on_auto_stop is asked with
  // "microphone" instead.
  std::function<void()> on_mic_lost;

  // Starts a recording; blocks until it runs. Returns kSystemAudioWarning
  // when the computer's sound was asked for and did not start (the
  // microphone records alone), else none; also none, changing nothing,
  // while a recording runs or a start or stop is in progress. Throws
  // RecError 1 without a usable microphone, RecError 4 when the recordings
  // folder's disk has no room for a part of kMinPartSeconds, and the
  // platform's error when the recordings folder cannot be made or the
  // microphone does not start.
  std::optional<std::string> start(bool system, std::int64_t split_seconds, std::int64_t silence_minutes,
                                   std::int64_t max_seconds);

  // Stops the running recording after writing and handing on its last
  // part; blocks until then. False when nothing runs or a start or stop is
  // in progress.
  bool stop();

  // The stop that on_auto_stop asks for: waits out a start or stop in
  // progress, then stops the recording that asked, if it still runs.
  bool stop_requested();

  // Silence counts again from now (queued on the writer thread).
  void keep();

  // A recording is running.
  bool active() const;
  // Seconds since the running recording started; 0 when none runs.
  double elapsed_seconds() const;

  // Runs one regular flush on the writer thread and waits for it.
  void flush_now();

  // What the last stopped recording wrote and lost, in frames.
  struct Totals {
    std::int64_t kept = 0;
    std::int64_t lost = 0;
  };
  Totals last_totals() const;

  const fs::path& recordings() const { return options_.recordings; }

 private:
  enum class StopOutcome { stopped, idle, busy };
  StopOutcome try_stop(std::optional<std::uint64_t> generation);
  std::optional<std::string> start_system_audio(std::uint64_t generation);
  void flush(bool final);
  void log(std::string_view ev, std::string_view level, const Json& fields = Json::object());
  // A stream of the recording `generation` ended on its own.
  void lost(bool microphone, std::uint64_t generation);
  void lost_on_writer(bool microphone, std::uint64_t generation);

  AudioSource& source_;
  RecorderOptions options_;
  RecorderHooks hooks_;
  PendingSamples pending_;
  PartWriter writer_;  // writer thread only
  Taken taken_;        // writer thread only
  bool mic_dropped_logged_ = false, sys_dropped_logged_ = false;  // writer thread only
  bool mic_lost_ = false, system_lost_ = false;                   // writer thread only
  bool ended_ = false;  // the final flush ran; writer thread only

  mutable std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool active_ = false;
  std::chrono::steady_clock::time_point started_;  // of the running recording
  Totals last_totals_;
  bool busy_ = false;
  bool system_running_ = false;
  std::uint64_t generation_ = 0;  // counts recordings started
  std::atomic<std::uint64_t> auto_stop_generation_{0};

  WriteQueue queue_;  // last: its thread ends before the members it uses
};

}  // namespace velatone::host
