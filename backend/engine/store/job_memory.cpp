/*
 * Works out the memory a job may take, remembers a failed allocation for the whole process, and
 * words the message for it.
 */
#include "engine/store/job_memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "engine/store/environment.h"

namespace velatone::engine {

namespace {

// Nothing sets this back, so one failure marks the process until it ends.
std::atomic<bool> failed{false};

}  // namespace

double job_memory_bytes() {
  const double machine = ram_gb() * 1073741824.0;
  rlimit limit{};
  // A limit that cannot be read counts as no limit.
  if (getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return machine;
  return std::min(machine, static_cast<double>(limit.rlim_cur));
}

void note_allocation_failure() noexcept { failed.store(true); }

bool allocation_failed() noexcept { return failed.load(); }

std::string memory_short_message(const std::string& running) {
  std::string what = "the transcription";
  if (!running.empty()) {
    what = running;
    // Lowercased because the name lands in mid-sentence.
    if (what.rfind("The ", 0) == 0) what[0] = 't';
  }
  return "The computer's memory was not enough for " + what +
         ": close other programs or transcribe a shorter recording, then choose Transcribe again.";
}

}  // namespace velatone::engine
