// The job process, the parent's side: the worker runs each session's
// transcription job in a job process of its own (job_child.h), applies the
// progress it reports and writes the activity-log lines it hands over, and
// ends it when it stays silent too long (every report, and bytes arriving on
// a model download, count as life; the time another program holds it
// stopped does not count, and the progress says who paused it and how it
// goes on). A job process that ends abnormally ends
// its job with status "error" and a message that says what is known: the
// memory when an allocation had failed under its limit, the model whose
// library was running when the process failed (a fault, an abort,
// silence), the system when a kill ended it (as the out-of-memory killer
// does), another program when one sent the signal, else the stage. One ended
// while saving keeps an outcome it wrote, or runs again once. The worker
// goes on either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "engine/store/progress.h"

namespace velatone::engine {

// A job process ended abnormally; its message is the one the session shows.
class JobProcessEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a job process is started with.
struct JobProcessSettings {
  std::filesystem::path program;  // the backend program with its job mode
  uint64_t memory = 0;            // data limit (RLIMIT_DATA) in bytes (0: none)
  std::chrono::milliseconds quiet{std::chrono::minutes(10)};  // ended after this long without a report
};

// The settings of the backend's own jobs: the backend program beside the
// running one, the machine's physical memory, ten minutes (or the whole
// seconds JOB_QUIET_VARIABLE gives, for tests that cannot wait so long).
JobProcessSettings default_job_process_settings();
inline constexpr const char* JOB_QUIET_VARIABLE = "VELATONE_JOB_QUIET_SECONDS";

// Runs the job of session `sid` with `options` in a job process and waits
// for it (the worker's job). Throws what a job that cannot be started, or
// whose session's record cannot be written, raises; returns once the job
// process has ended, its outcome saved by the process itself or, for an
// abnormal end, by this function.
void run_job_process(const std::string& sid, const Json& options);

namespace transcription {

// Makes run_job_process() the worker's job, with `settings`.
void install_job_process(JobProcessSettings settings = default_job_process_settings());

}  // namespace transcription

namespace detail {

// What a job process said of the signal that ended it.
struct EndTold {
  int signal = 0;        // 0: it said nothing
  bool outside = false;  // another process sent it
  bool memory = false;   // an allocation had failed before it
};

// The session's message for a job process that ended abnormally with wait
// status `status` (or was ended after `quiet` without a report, when not 0)
// while showing `stage` (its last; "" for none) and running `activity`,
// having said `told` of its end: the system's end for a kill; another
// program's for a signal another process sent (as `told` says, or, when
// the process said nothing of it, any a process does not raise itself);
// the memory's (memory_short_message()) when an allocation had failed;
// else "MODEL stopped the transcription (REASON)" while a model ran, REASON
// being "it ended with signal 6", "it reported no progress for 10 minutes"
// or "it ended with exit status 7"; else the stage's own words.
std::string abnormal_end_message(const std::string& stage, const JobActivity& activity, int status,
                                 std::chrono::milliseconds quiet, const EndTold& told = {});

// The ggml file the recogniser would load for the current model location,
// found without fetching anything.
std::filesystem::path speech_model_file();

}  // namespace detail
}  // namespace velatone::engine
