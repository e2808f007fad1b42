// The job process, the child's side: the backend program started with
// JOB_MODE_FLAG runs one session's transcription job and nothing else, so
// that whatever the model libraries do (crash, abort, hang, take all the
// memory) ends this process and never the one that serves the page. It
// never outlives the backend that started it, keeps to the memory it is
// given, and hands every progress report and activity-log line to
// that backend as one line of JSON on its standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/store/progress.h"

namespace velatone::engine {

// "--run-job PARENT MEMORY SID": the starting backend's process id, the
// memory limit in bytes (0: none) and the session. The job options, a JSON
// object of any size, are the whole of standard input.
inline constexpr const char* JOB_MODE_FLAG = "--run-job";

// How a job process ends.
inline constexpr int JOB_EXIT_DONE = 0;    // the job ran; its outcome ("done" or "error") is saved
inline constexpr int JOB_EXIT_USAGE = 2;   // arguments it does not take
inline constexpr int JOB_EXIT_FAILED = 3;  // the job failed outside its guarded work, logged as "worker_failed"
inline constexpr int JOB_EXIT_NO_ROOM = 4;  // the outcome could not be saved on a full disk; sent "held" first

// The job mode itself: `args` as above, the options read from standard
// input. Returns the exit status.
int job_child_main(const std::vector<std::string>& args);

namespace detail {

// The arguments of a job process and the text of its options, parsed;
// false when they are not.
struct JobChildArgs {
  int parent = 0;
  uint64_t memory = 0;
  std::string sid;
  Json options;
};
bool parse_job_child_args(const std::vector<std::string>& args, const std::string& options, JobChildArgs& out);

// The whole of standard input.
std::string read_standard_input();

// What every job process does first: asks to be ended with `parent` (and
// ends at once when its parent is not `parent` any more), limits its own
// private writable memory (RLIMIT_DATA) to `memory` bytes (none for 0, and
// none in a build with AddressSanitizer), notes every allocation that
// fails (note_allocation_failure()), and takes standard output as its
// channel to the parent: returns the channel's descriptor and sends the
// process's own standard output to standard error from then on. A signal
// that ends the process (any that can be caught) first puts its "ended"
// message on the channel.
int begin_job_child(int parent, uint64_t memory);

// Sends every report, progress failure, change of activity and
// activity-log line of this process down `channel`. A channel that cannot
// be written (the parent is
// gone) ends the process.
void forward_to_parent(int channel);

// The messages of the channel, one JSON object a line:
// {"report": {...}}, {"fail": {"sid", "message"}}, {"log": "<line>"},
// {"activity": {"kind": "own" | "model" | "save", "model": "<text>"}},
// {"ended": {"signal": N, "outside": true if another process sent it,
// "memory": true if an allocation had failed}},
// {"held": {"sid", "outcome": the keys the closing save could not write,
// "share": true if names are shared with other parts after it}}.
std::string report_message(const std::string& sid, const Report& r);
std::string fail_message(const std::string& sid, const std::string& message);
std::string log_message(const std::string& line);
std::string activity_message(const JobActivity& now);
std::string held_message(const std::string& sid, const Json& outcome, bool share);

// A report as report_message() encoded it (the "report" member), and its sid.
Report decode_report(const Json& message, std::string& sid);
// An activity as activity_message() encoded it (the "activity" member).
JobActivity decode_activity(const Json& message);

}  // namespace detail
}  // namespace velatone::engine
