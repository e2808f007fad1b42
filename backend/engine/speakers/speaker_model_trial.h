// The trial run of a speaker model: before the speaker library loads a model
// file, the backend's own program runs it once in a child process (its
// check mode, under a memory and a time limit) on a second of audio and
// compares the widths its outputs really have with what its metadata and
// graph declare. The library takes those on trust and overruns its buffers,
// or reads silence, where they differ. A child that crashes, is killed, runs
// out of time or finds a mismatch refuses the model; this process goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"

namespace velatone::engine {

enum class SpeakerModelKind { segmentation, embedding };

// The check mode's flag: "--check-speaker-model KIND FILE", KIND being
// "segmentation" or "embedding".
inline constexpr const char* CHECK_MODE_FLAG = "--check-speaker-model";
// The program run for the check: this variable when set and not empty (for
// test programs, which have no check mode), else the backend program beside
// the running one (the backend itself, when it is the one running).
inline constexpr const char* CHECK_PROGRAM_VARIABLE = "VELATONE_CHECK_PROGRAM";
inline constexpr const char* BACKEND_PROGRAM = "velatone-backend";
inline constexpr std::chrono::seconds TRIAL_TIME_LIMIT{30};
// The child's address space (RLIMIT_AS); the runtime reserves far more than
// it touches, so this is well above what a model takes.
inline constexpr uint64_t TRIAL_MEMORY_LIMIT = uint64_t{4} << 30;

// Throws SpeakerModelError "the speaker model FILE cannot be used: ..." when
// the trial run of `model` refuses it. A finished run's verdict is kept for
// the life of the process by the file's device, inode, size, modification
// and change times, so a file is tried again whenever it changes. A child that cannot be
// started, or is killed at `limit`, is reported and not kept (a busy machine
// may have held it up).
void require_trial_run(const std::filesystem::path& model, SpeakerModelKind kind,
                       std::chrono::milliseconds limit = TRIAL_TIME_LIMIT);

// The check mode itself, in the child: `args` are KIND and FILE. Ends with
// the process that started it, limits its own address space, runs the model and prints "ok" or the problem (a phrase
// that completes "the speaker model FILE cannot be used: ") on one line.
// Returns the exit status: 0 when it passed, 1 when it did not, 2 for
// arguments it does not take.
int speaker_model_check_main(const std::vector<std::string>& args);

namespace detail {

// The verdict a finished child gives: "" when the model passed, else the
// problem, as a phrase like the above.
std::string trial_problem(const ProcessResult& result, std::chrono::milliseconds limit);

// The runs inside the check mode: the problem, or "" when the model's real
// outputs are what the library expects. Throws SpeakerModelError when the
// model fails its static checks or the runtime cannot run it.
std::string segmentation_trial(const std::filesystem::path& model);
std::string embedding_trial(const std::filesystem::path& model);

// The output frames a segmentation window gives by the metadata: as the
// library counts them, (window - receptive field) / shift + 1.
int64_t segmentation_frames(int64_t window, int64_t field, int64_t shift);

// Forgets every kept verdict; for tests.
void forget_trial_verdicts();

}  // namespace detail
}  // namespace velatone::engine
