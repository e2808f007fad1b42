// The job queue: sessions wait here for the one worker thread, which runs
// their transcription jobs one at a time, first in first out.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"

namespace velatone::engine {

// The transcription job: the session id and its job options (an object of
// any of vocabulary, num_speakers, sensitivity, language). Runs on the
// worker thread only.
using ProcessJob = std::function<void(const std::string& sid, const Json& options)>;

// Replaces the job the worker runs from its next session on.
void set_process_job(ProcessJob job);

// Queues a session with its options (an object). When it is already waiting
// only its options are replaced; otherwise it gets a fresh "Waiting"
// progress record and goes to the end of the queue. Never waits for the job.
// Throws SessionNotFound for an invalid id, std::invalid_argument when
// `options` is not an object.
void process_async(const std::string& sid, const Json& options = Json::object());

// Queues every session whose record is still "processing", oldest `created`
// first. A session whose job was cut off JOB_CUT_OFF_LIMIT times in a row
// (the process ended inside it, as in a crash of a library or an
// out-of-memory kill) is not queued: it gets status "error" with
// JOB_CUT_OFF_MESSAGE. Errors of list_sessions() reach the caller.
void resume_unfinished();

// For the backend's main: call when the process is asked to end (SIGTERM,
// SIGINT) before it exits. Takes the running job's own start back from its
// mark (earlier cut-off starts still count), so a quit in the middle of a
// job does not count as a crash and the session is queued again at the next
// start, and ends the job's process (its whole process group). Async-signal-
// safe: it may be called from the signal handler itself. Does nothing when
// no job runs.
void note_ending() noexcept;

// For the backend's start, before it serves: removes the start marks of
// sessions that are no longer "processing" (their job saved its outcome and
// the process ended before the mark went), so that a later run of the
// session does not inherit their count.
void drop_stale_marks();

// The worker marks each job's start in this file of the session's folder
// (the number of starts in a row that have not ended) and removes it when
// the job ends, however it ends.
inline constexpr const char* JOB_MARK_FILE = "job-started";
inline constexpr int JOB_CUT_OFF_LIMIT = 3;
inline constexpr const char* JOB_CUT_OFF_MESSAGE =
    "Transcription stopped because the app closed unexpectedly while working on this recording three times "
    "in a row. Try again; if it happens again, the recording or a model file may be damaged.";

namespace detail {

// The starts of the session's job in a row that have not ended (the count
// in its mark file; 0 without one).
int job_starts_cut_off(const std::string& sid);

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
