// The job queue: sessions wait here for the one worker thread, which runs
// their transcription jobs one at a time, first in first out.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace velatone::engine {

// The transcription job: the session id and its job options (an object of
// any of vocabulary, num_speakers, sensitivity, language). Runs on the
// worker thread only.
using ProcessJob = std::function<void(const std::string& sid, const Json& options)>;

// Replaces the job the worker runs from its next session on.
void set_process_job(ProcessJob job);

// A job's outcome could not be saved because the disk holding the data
// folder is full. Thrown by a job to the worker, which then holds the
// session (wait_for_space); its message is no_room_message().
class NoRoomForOutcome : public std::runtime_error {
 public:
  NoRoomForOutcome();
};

// "Could not save the transcript: there is no free space left in DATA. ..."
std::string no_room_message();

// Holds a session whose job could not save its outcome for lack of free
// space, with the options it ran with: the session keeps its status
// "processing" and a progress record that says why it waits (`held`), and
// the worker looks at the free space of its folder every
// SPACE_CHECK_VARIABLE seconds (30 unless set) and queues it again once
// there is room for its outcome. A session queued meanwhile runs as
// queued; one deleted meanwhile is let go.
void wait_for_space(const std::string& sid, const Json& options);
inline constexpr const char* SPACE_CHECK_VARIABLE = "VELATONE_SPACE_CHECK_SECONDS";

// Queues a session with its options (an object). When it is already waiting
// only its options are replaced; otherwise it gets a fresh "Waiting"
// progress record and goes to the end of the queue. Never waits for the job.
// Throws SessionNotFound for an invalid id, std::invalid_argument when
// `options` is not an object.
void process_async(const std::string& sid, const Json& options = Json::object());

// Queues every session whose record is still "processing", oldest `created`
// first: a job cut off by the end of the backend (a quit, a crash, a kill)
// runs again, however often that happened. Errors of list_sessions() reach
// the caller.
void resume_unfinished();

// For the backend's main: call when the process is about to end (SIGTERM,
// SIGINT, the menu bar's quit) before it exits. Ends the running job's
// process (its whole process group) without counting that end against the
// session, which stays "processing" and is queued again at the next start.
// Async-signal-safe: it may be called from the signal handler itself. Does
// nothing more when no job runs.
void note_ending() noexcept;

namespace detail {

// Starts and stops the worker thread (engine set-up and shutdown). Stopping
// ends a running job's process and waits for the job to end; sessions still
// waiting are dropped.
void start_worker();
void stop_worker();

// The process group of the running job's process, set by the job while the
// process runs (0: none), which note_ending() and stop_worker() end.
void set_job_process_group(int group) noexcept;
// True once stop_worker() or note_ending() began: a job process that ends
// from then on was ended on purpose.
bool worker_stopping() noexcept;

// The job set-up installs until the transcription pipeline exists: the
// session ends in status "error" with a message saying so.
void unavailable_job(const std::string& sid, const Json& options);

}  // namespace detail
}  // namespace velatone::engine
