// The time map: speech regions cut out of the recording and joined into one
// compact audio with short silences between them, and the map that takes a
// time in the compact audio back to the recording.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/speakers/speech_regions.h"

namespace velatone::engine {

inline constexpr double SPACER = 0.5;  // seconds of silence between regions in the compact audio

// Where one region lies in the compact audio and in the recording.
struct TimeMapEntry {
  double compact_start = 0;  // seconds into the compact audio
  double real_start = 0;     // the region's start in the recording
  double length = 0;         // samples cut for the region / SR

  bool operator==(const TimeMapEntry&) const = default;
};
using TimeMap = std::vector<TimeMapEntry>;

namespace detail {

// The regions' samples joined with SPACER seconds of silence between
// neighbours, and the time map with one entry per region. A region past the
// end of the audio gives an empty chunk (and still a spacer before it).
std::pair<std::vector<float>, TimeMap> compact(std::span<const float> samples,
                                               const SpeechRegions& regions);

// A word's start and end in the compact audio mapped back to the recording.
// Both ends land in the region chosen for the start: a start inside a spacer
// goes to the nearer region (the earlier one on a tie). Throws
// std::invalid_argument for an empty map.
std::pair<double, double> to_real(double start, double end, const TimeMap& tmap);

// A duration for progress messages: "45 min", "1 h 5 min" (minutes rounded,
// halves to even).
std::string hm(double seconds);

}  // namespace detail
}  // namespace velatone::engine
