// The memory a transcription job may take, and what tells that it was not
// enough: the job process runs under a data limit (RLIMIT_DATA), so the
// check before a job counts against that limit, and an allocation that
// failed under it is noted for the message the session shows.
#pragma once

#include <string>

namespace velatone::engine {

// The bytes a job may take: the machine's memory (ram_gb()), or this
// process's data limit when that is lower.
double job_memory_bytes();

// Notes that an allocation failed. Safe in a signal handler and in a
// new-handler (no allocation, no lock); any thread.
void note_allocation_failure() noexcept;
// Whether an allocation failed in this process since it started.
bool allocation_failed() noexcept;

// The session's message when the memory was not enough while `running`
// ran ("The speech model FILE"; "" for the job's own work): "The computer's
// memory was not enough for the speech model FILE: close other programs or
// transcribe a shorter recording, then choose Transcribe again."
std::string memory_short_message(const std::string& running);

}  // namespace velatone::engine
