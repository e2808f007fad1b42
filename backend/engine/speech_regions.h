// Speech regions and the time map: the diarizer's turns widened and merged
// into stretches of speech, cut out of the recording and joined into one
// compact audio with short silences between them, and the map that takes a
// time in the compact audio back to the recording.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/turn.h"

namespace velatone::engine {

inline constexpr double REGION_PAD = 0.3;  // seconds added before and after every turn
inline constexpr double REGION_GAP = 1.0;  // padded turns closer than this join one region
inline constexpr double SPACER = 0.5;      // seconds of silence between regions in the compact audio

// A padded stretch of speech, in seconds of the recording.
struct SpeechRegion {
  double start = 0;
  double end = 0;

  bool operator==(const SpeechRegion&) const = default;
};
using SpeechRegions = std::vector<SpeechRegion>;

// Where one region lies in the compact audio and in the recording.
struct TimeMapEntry {
  double compact_start = 0;  // seconds into the compact audio
  double real_start = 0;     // the region's start in the recording
  double length = 0;         // samples cut for the region / SR

  bool operator==(const TimeMapEntry&) const = default;
};
using TimeMap = std::vector<TimeMapEntry>;

namespace detail {

// The sample position of time t: t × SR with the fraction dropped, kept
// within [0, size].
size_t sample_position(double t, size_t size);

// The samples from sample_position(from) up to, not including,
// sample_position(to); empty when `to` is not after `from`.
std::span<const float> slice(std::span<const float> samples, double from, double to);

// The turns (any order) padded by `pad`, clipped to [0, total] and merged
// where the next one starts less than `gap` after the last region's end.
// Regions come in order of start; no turns give no regions.
SpeechRegions speech_regions(const Turns& turns, double total, double pad = REGION_PAD,
                             double gap = REGION_GAP);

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
