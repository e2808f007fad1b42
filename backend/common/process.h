// The one way the backend runs another program: an argv list (no shell),
// stdin from /dev/null unless a file is given, stdout and stderr read
// together to the end. A child gets descriptors 0 to 2 only, whatever else
// this process holds open.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velatone {

// The program could not be started (not found, not executable).
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessResult {
  int status = 0;  // exit status, or minus the signal number
  std::string out;
  std::string err;
  bool timed_out = false;  // killed (SIGKILL) at the time limit
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it
// without a time limit. Throws ProcessStartError when it cannot start.
ProcessResult run_process(const std::vector<std::string>& argv);
// The same, killing the program (SIGKILL) when it has run for `limit`.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// How to start a program that keeps running beside the caller.
struct SpawnOptions {
  std::vector<std::string> argv;       // argv[0] is a path or a name on PATH
  std::string cwd;                     // "" keeps the caller's folder
  const std::vector<std::string>* env = nullptr;  // "NAME=value" lines; null keeps the caller's
  int stdin_fd = -1;                   // -1: /dev/null; else duplicated onto 0
  int stdout_fd = -1;                  // -1: /dev/null; else duplicated onto 1
  int stderr_fd = -1;                  // -1: /dev/null; else duplicated onto 2
  bool own_group = false;              // the child leads a process group of its own
  std::vector<int> handed_fds;         // duplicated onto 3, 4, … in order; every other descriptor is closed
};

// Starts the program without waiting for it and returns its process id; the caller reaps it. Throws ProcessStartError when
// it cannot start, including a working folder that cannot be entered.
int spawn_process(const SpawnOptions& options);

// The environment entry by which the application marks the backend it
// starts: the application's own process id.
inline constexpr const char* STARTER_VARIABLE = "TALLOWMERE_HOST_PID";

// Reads STARTER_VARIABLE and removes it from this process's environment, so
// that no program this one starts inherits it. The process id it names, or
// none when it is absent or not a positive whole number.
std::optional<int> take_starter();

// For a process started by `starter`: asks the kernel to send this process
// SIGTERM when the thread of `starter` that started it ends, so it never
// outlives that program; ends the process at once (SIGTERM) when its parent
// is no longer `starter` (it has ended already).
void end_with_parent(int starter);

}  // namespace velatone
