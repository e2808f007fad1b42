// The one way the backend runs another program: an argv list (no shell),
// stdin from /dev/null, stdout and stderr read together to the end.
#pragma once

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
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it
// without a time limit. Throws ProcessStartError when it cannot start.
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace velatone
