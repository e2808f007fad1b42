/*
 * Runs one recording at a time across the caller's thread, the capture streams' threads and the
 * writer queue's thread. Stream callbacks append to pending_; a tick on the queue takes from it
 * and passes the samples to writer_, which other threads reach only through queued tasks.
 * state_mutex_ guards the state they share, and busy_ keeps a start and a stop from overlapping
 * while that lock is released for slow calls. Each recording carries a generation number, by which
 * a late stream loss or automatic stop is told from one that concerns the current recording.
 */
#include "recording/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "recording/rec_error.h"

namespace velatone::host {

namespace {
// Set by a task that start() runs on the queue, so the writer thread reads it without a lock. On
// any other thread it reads 0.
thread_local std::uint64_t writer_generation = 0;  // the recording the writer thread serves
}

void check_room(const fs::path& folder, std::int64_t bytes) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, PRIVATE_FILE_MODE);
  // posix_fallocate returns its error instead of setting errno, so err holds the cause whichever
  // of the two calls failed. Closing the unnamed file gives the reserved space back.
  int err = fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  if (fd >= 0) ::close(fd);
  if (err == ENOSPC || err == EDQUOT) {
    // Whole megabytes, rounded up: never less than is needed.
    const std::int64_t megabytes = (bytes + 999999) / 1000000;
    throw RecError(4, "There is not enough free space for the recording in " + folder.string() + ": about " +
                          std::to_string(megabytes) + " MB are needed to start. Free up space on that disk, then "
                          "record again.");
  }
}

NativeRecorder::NativeRecorder(AudioSource& source, RecorderOptions options, RecorderHooks hooks)
    : source_(source),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      pending_(options_.max_backlog),
      writer_(options_.recordings,
              WriterCallbacks{
                  [this](const Part& part) {
                    if (on_part) on_part(part);
                  },
                  [this](std::int64_t minutes) {
                    if (on_silence) on_silence(minutes);
                  },
                  [this](const std::string& reason) {
                    // Stored before the callback runs, so that a stop_requested() made in response
                    // finds the generation that asked. The on_ members are tested when called, not
                    // here, since they are set after construction.
                    auto_stop_generation_ = writer_generation;
                    if (on_auto_stop) on_auto_stop(reason);
                  },
                  [this] {
                    if (on_quiet_mic) on_quiet_mic();
                  },
                  [this](const std::string& error, std::error_code code) {
                    log("part_write_failed", "error", Json{{"error", error}});
                    if (on_write_failed) on_write_failed(code);
                  },
                  [this](std::int64_t frames_lost, bool resumed) {
                    log("part_write_failed_end", resumed ? "info" : "warn",
                        Json{{"frames_lost", frames_lost}, {"resumed", resumed}});
                    if (resumed && on_write_resumed) on_write_resumed(frames_lost);
                  }}),
      queue_([this](const std::string& error) { log("recorder_error", "error", Json{{"error", error}}); }) {}

NativeRecorder::~NativeRecorder() {
  // The streams are stopped and the timer is cancelled while all members still exist. queue_ is
  // then destroyed first, and its destructor runs the tasks still queued, which may use writer_
  // and the hooks.
  source_.stop_microphone();
  source_.stop_system();
  queue_.cancel_timer();
}

void NativeRecorder::log(std::string_view ev, std::string_view level, const Json& fields) {
  // A throwing hook is swallowed, because this is called from stream threads and from catch
  // blocks, where a second exception would replace the failure being reported.
  if (!hooks_.log) return;
  try {
    hooks_.log(ev, level, fields);
  } catch (...) {
  }
}

void NativeRecorder::lost(bool microphone, std::uint64_t generation) {
  log("audio_device_lost", "warn", Json{{"source", microphone ? "microphone" : "system"}});
  // On the stream's thread: the rest waits for the writer, behind any flush.
  queue_.post([this, microphone, generation] { lost_on_writer(microphone, generation); });
}

void NativeRecorder::lost_on_writer(bool microphone, std::uint64_t generation) {
  // A loss from recording 3 that arrives once recording 4 is prepared finds writer_generation 4
  // and is ignored. ended_ covers the time after a stop, when the number still matches.
  if (generation != writer_generation || ended_) return;
  (microphone ? mic_lost_ : system_lost_) = true;
  bool system_goes_on;
  {
    std::lock_guard lock(state_mutex_);
    system_goes_on = system_running_ && !system_lost_;
  }
  // Losing only the system stream does nothing more here, as the microphone still records. If the
  // microphone was lost earlier, losing the system stream as well leaves nothing and asks for the
  // stop.
  bool nothing_left = mic_lost_ && !system_goes_on;
  if (nothing_left) {
    // Stopped as an automatic stop is: the final part keeps what came.
    writer_.request_stop("microphone");
  } else if (microphone && system_goes_on) {
    if (on_mic_lost) on_mic_lost();
  }
}

bool NativeRecorder::active() const {
  std::lock_guard lock(state_mutex_);
  return active_;
}

double NativeRecorder::elapsed_seconds() const {
  std::lock_guard lock(state_mutex_);
  if (!active_) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::optional<std::string> NativeRecorder::start(bool system, std::int64_t split_seconds,
                                                 std::int64_t silence_minutes, std::int64_t max_seconds) {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_mutex_);
    if (active_ || busy_) return std::nullopt;
    busy_ = true;
    // Only reserved here: generation_ takes this value once the microphone runs, so a failed start
    // leaves the count unchanged.
    generation = generation_ + 1;
  }
  auto clear_busy = [this] {
    {
      std::lock_guard lock(state_mutex_);
      busy_ = false;
    }
    state_changed_.notify_all();
  };
  try {
    // Cleared before the microphone starts, so that samples left from an earlier recording don't
    // open this one.
    pending_.reset();
    source_.probe_microphone();
    make_private_folder(options_.recordings);
    // Comes after the folder is made, because the check opens its unnamed file inside it.
    check_room(options_.recordings, 44 + kMinPartSeconds * kFramesPerSecond * 2);
    // These fields belong to the writer thread. Waiting for the task means a stream that reports
    // its loss at once already meets the new generation and cleared flags.
    queue_.run_sync([&] {
      writer_.prepare(split_seconds, silence_minutes, max_seconds);
      writer_generation = generation;
      mic_dropped_logged_ = sys_dropped_logged_ = false;
      mic_lost_ = system_lost_ = ended_ = false;
    });
    source_.start_microphone([this](const float* s, std::size_t n) { pending_.append_mic(s, n); },
                             [this, generation] { lost(true, generation); });
  } catch (...) {
    clear_busy();
    throw;
  }
  {
    std::lock_guard lock(state_mutex_);
    active_ = true;
    started_ = std::chrono::steady_clock::now();
    generation_ = generation;
  }
  // Started before the system sound, so the microphone is already being written while that source
  // is still starting.
  if (options_.tick > std::chrono::steady_clock::duration::zero())
    queue_.start_timer(options_.tick, [this] { flush(false); });
  std::optional<std::string> warning;
  if (system) warning = start_system_audio(generation);
  clear_busy();
  return warning;
}

std::optional<std::string> NativeRecorder::start_system_audio(std::uint64_t generation) {
  bool allowed_check = true;
  try {
    bool allowed = hooks_.capture_allowed ? hooks_.capture_allowed() : true;
    bool asked = hooks_.capture_asked ? hooks_.capture_asked() : false;
    // Refuses only if capture is not allowed and was never asked for. Not allowed but asked before
    // still goes on to try the source.
    if (!allowed && !asked) {
      allowed_check = false;
      throw RecError(3, "");
    }
    // Muted before the capture starts, so that the application's own playback stays out of the
    // first samples, and undone if the start throws.
    if (hooks_.mute_own_audio) hooks_.mute_own_audio(true);
    try {
      source_.start_system([this](const float* s, std::size_t n) { pending_.append_sys(s, n); },
                           [this, generation] { lost(false, generation); });
    } catch (...) {
      if (hooks_.mute_own_audio) hooks_.mute_own_audio(false);
      throw;
    }
  } catch (...) {
    if (hooks_.capture_worked) hooks_.capture_worked(false);
    log("system_audio_failed", "warn",
        Json{{"allowed_check", allowed_check}, {"error", full_description(std::current_exception())}});
    return kSystemAudioWarning;
  }
  {
    std::lock_guard lock(state_mutex_);
    system_running_ = true;
  }
  // Until this is set, a regular flush goes by the microphone's count and never waits for the
  // system sound.
  pending_.set_sys_on(true);
  if (hooks_.capture_worked) hooks_.capture_worked(true);
  log("system_audio_started", "info");
  return std::nullopt;
}

NativeRecorder::Totals NativeRecorder::last_totals() const {
  std::lock_guard lock(state_mutex_);
  return last_totals_;
}

bool NativeRecorder::stop() { return try_stop(std::nullopt) == StopOutcome::stopped; }

bool NativeRecorder::stop_requested() {
  // Read once, before any waiting. If recording 5 asked to stop but 6 runs by the time the wait
  // ends, the numbers differ and 6 goes on.
  std::uint64_t generation = auto_stop_generation_;
  for (;;) {
    StopOutcome outcome = try_stop(generation);
    if (outcome != StopOutcome::busy) return outcome == StopOutcome::stopped;
    std::unique_lock lock(state_mutex_);
    // Another start or stop may set busy_ again before the next attempt, so the outcome is checked
    // afresh in a loop.
    state_changed_.wait(lock, [this] { return !busy_; });
  }
}

NativeRecorder::StopOutcome NativeRecorder::try_stop(std::optional<std::uint64_t> generation) {
  bool system;
  {
    std::lock_guard lock(state_mutex_);
    if (!active_) return StopOutcome::idle;
    if (busy_) return StopOutcome::busy;
    if (generation && *generation != generation_) return StopOutcome::idle;
    busy_ = true;
    system = system_running_;
  }
  // Capture ends before the final flush, so that what the streams delivered until now is still
  // written. state_mutex_ is not held here; busy_ keeps other starts and stops out.
  source_.stop_microphone();
  if (system) {
    source_.stop_system();
    if (hooks_.mute_own_audio) hooks_.mute_own_audio(false);
  }
  {
    std::lock_guard lock(state_mutex_);
    system_running_ = false;
    active_ = false;
  }
  try {
    queue_.run_sync([this] {
      // Cancelled on the writer thread, where no tick can be in progress, so none follows the
      // final flush.
      queue_.cancel_timer();
      ended_ = true;
      flush(true);
      std::lock_guard lock(state_mutex_);
      last_totals_ = {writer_.total_frames() - writer_.lost_frames(), writer_.lost_frames()};
    });
  } catch (const std::exception& e) {
    // An error in the final flush is logged and the stop still completes, so that busy_ is
    // released and another recording can start.
    log("recorder_error", "error", Json{{"error", full_description(e)}});
  }
  {
    std::lock_guard lock(state_mutex_);
    busy_ = false;
  }
  state_changed_.notify_all();
  return StopOutcome::stopped;
}

void NativeRecorder::keep() {
  queue_.post([this] { writer_.keep(); });
}

void NativeRecorder::flush_now() {
  queue_.run_sync([this] { flush(false); });
}

void NativeRecorder::flush(bool final) {
  pending_.take(final, writer_.remaining(), taken_);
  // Logged once per recording and source, so the count is that of the first flush that saw a loss,
  // not a total.
  if (taken_.mic_dropped && !mic_dropped_logged_) {
    mic_dropped_logged_ = true;
    log("samples_dropped", "warn", Json{{"source", "microphone"}, {"frames", taken_.mic_dropped}});
  }
  if (taken_.sys_dropped && !sys_dropped_logged_) {
    sys_dropped_logged_ = true;
    log("samples_dropped", "warn", Json{{"source", "system"}, {"frames", taken_.sys_dropped}});
  }
  writer_.write(taken_.mic.data(), taken_.mic.size(), taken_.sys.data(), taken_.sys.size(), taken_.n, final);
}

}  // namespace velatone::host
