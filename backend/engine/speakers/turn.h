// A diarizer turn: who spoke from when to when.
#pragma once

#include <vector>

namespace velatone::engine {

struct Turn {
  double start = 0;  // seconds
  double end = 0;    // seconds
  int label = 0;     // the diarizer's speaker label

  bool operator==(const Turn&) const = default;
};

using Turns = std::vector<Turn>;  // sorted by start

}  // namespace velatone::engine
