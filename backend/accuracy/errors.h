// Errors of the accuracy module. Their type names appear in the activity
// log as "TypeError: ..." and "KeyError: ...".
#pragma once

#include <stdexcept>

namespace velatone::accuracy {

// A value of the wrong kind: a term source that is neither text nor a list,
// a transcript line or text that is not what it must be.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A transcript line without a member the operation needs.
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace velatone::accuracy
