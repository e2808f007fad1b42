// The job process, the parent's side: the worker runs each session's
// transcription job in a job process of its own (job_child.h), applies the
// progress it reports and writes the activity-log lines it hands over, and
// ends it when it stays silent too long. A job process that ends abnormally
// (a signal, an exit status of its own, killed for silence or by its memory
// limit) ends its job: the session gets status "error" with a message that
// names the stage and the model file it was running, and the worker goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace velatone::engine {

// A job process ended abnormally; its message is the one the session shows.
class JobProcessEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a job process is started with.
struct JobProcessSettings {
  std::filesystem::path program;  // the backend program with its job mode
  uint64_t memory = 0;            // address-space limit in bytes (0: none)
  std::chrono::milliseconds quiet{std::chrono::minutes(10)};  // ended after this long without a report
};

// The settings of the backend's own jobs: the backend program beside the
// running one, the machine's physical memory, ten minutes.
JobProcessSettings default_job_process_settings();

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

// The session's message for a job process that ended abnormally while
// showing `stage` (the last stage it reported; "" for none), for `reason`
// ("it ended with signal 6"): "The speech model FILE stopped the
// transcription (REASON)", the speaker models while speakers are found or
// checked, the stage's own words where no model runs.
std::string abnormal_end_message(const std::string& stage, const std::string& reason);

// The ggml file the recogniser would load for the current model location,
// found without fetching anything.
std::filesystem::path speech_model_file();

}  // namespace detail
}  // namespace velatone::engine
