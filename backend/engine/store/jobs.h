// The job queue: sessions wait here for the one worker thread, which runs
// their transcription jobs one at a time, first in first out.
#pragma once

#include <functional>
#include <optional>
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
// session (wait_for_space) with what the job kept: `outcome`, the keys its
// closing save writes into the record (null when it kept none), and `then`,
// the steps that follow that save. Its message is no_room_message().
class NoRoomForOutcome : public std::runtime_error {
 public:
  explicit NoRoomForOutcome(Json outcome = nullptr, std::function<void()> then = {});
  const Json& outcome() const noexcept { return outcome_; }
  const std::function<void()>& then() const noexcept { return then_; }

 private:
  Json outcome_;
  std::function<void()> then_;
};

// "Could not save the transcript: there is no free space left in DATA. ...",
// ending in what happens once there is room: the transcript kept is saved,
// or (`kept` false) the session is transcribed again.
std::string no_room_message(bool kept = true);

// Holds a session whose job could not save its outcome for lack of free
// space: the session keeps its status "processing" and its progress record,
// which says why it waits (`held`, detail::hold_progress), and "save_held" is
// logged. Every SPACE_CHECK_VARIABLE seconds (30 unless set) a thread of the
// worker's tries again: a kept `outcome` is merged into the record as it is
// on disk then (each try logged as "save_retry" while it fails, the save as
// "save_done", after which `then` runs); without one the session is queued
// again once its folder's disk has room for it. A session queued meanwhile
// runs as queued; one deleted meanwhile, or no longer "processing", is let
// go. A session already waiting in the queue is not held.
void wait_for_space(const std::string& sid, const Json& options, Json outcome = nullptr,
                    std::function<void()> then = {});
inline constexpr const char* SPACE_CHECK_VARIABLE = "VELATONE_SPACE_CHECK_SECONDS";

// The hold's text while the session waits for free space, else none.
std::optional<std::string> held_for_space(const std::string& sid);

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

// Starts and stops the worker thread and the one that tries held saves
// again (engine set-up and shutdown). Stopping ends a running job's process
// and waits for the job to end; sessions still waiting or held are dropped.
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
