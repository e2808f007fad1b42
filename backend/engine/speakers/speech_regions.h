// Speech regions: the diarizer's turns widened and merged into stretches of
// speech.
#pragma once

#include <vector>

#include "engine/speakers/turn.h"

namespace velatone::engine {

inline constexpr double REGION_PAD = 0.3;  // seconds added before and after every turn
inline constexpr double REGION_GAP = 1.0;  // padded turns closer than this join one region

// A padded stretch of speech, in seconds of the recording.
struct SpeechRegion {
  double start = 0;
  double end = 0;

  bool operator==(const SpeechRegion&) const = default;
};
using SpeechRegions = std::vector<SpeechRegion>;

namespace detail {

// The turns (any order) padded by `pad`, clipped to [0, total] and merged
// where the next one starts less than `gap` after the last region's end.
// Regions come in order of start; no turns give no regions.
SpeechRegions speech_regions(const Turns& turns, double total, double pad = REGION_PAD,
                             double gap = REGION_GAP);

}  // namespace detail
}  // namespace velatone::engine
