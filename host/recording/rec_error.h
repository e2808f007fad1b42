// The recorder's own errors: domain "rec" with a numeric code, and the text
// a failure is logged with.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace velatone::host {

// Code 1: no usable microphone ("No microphone available.").
// Code 2: nothing to capture the computer's sound from (no description).
// Code 3: capturing the computer's sound is not allowed and was never asked
//         for (no description); also an upload the backend did not accept.
// Code 4: the recordings folder's disk has no room to start a recording.
class RecError : public std::runtime_error {
 public:
  RecError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

inline constexpr const char* kNoMicrophone = "No microphone available.";

// The text a user is shown for `e`: its message, or for a RecError without
// one "The operation couldn't be completed. (rec error N.)".
std::string user_description(const std::exception& e);

// The full description for the log: "Type: message", and for a RecError
// "RecError (rec N): message".
std::string full_description(const std::exception& e);
std::string full_description(const std::exception_ptr& e);

}  // namespace velatone::host
