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

// The compact audio of compact(), made inside the recording's own buffer
// when the regions allow it: in order, apart, each landing at or before its
// own place (as speech_regions() makes them, whose gaps are longer than
// SPACER). Only the recording's samples that the compact audio covers and no
// region holds are kept aside, and release() puts the recording back as it
// was. For other regions it is compact()'s copy. `samples` must stay alive
// and unchanged in size until release().
class CompactAudio {
 public:
  CompactAudio(std::vector<float>& samples, const SpeechRegions& regions);
  CompactAudio(const CompactAudio&) = delete;
  CompactAudio& operator=(const CompactAudio&) = delete;

  std::span<const float> audio() const { return audio_; }
  const TimeMap& tmap() const { return tmap_; }
  bool in_place() const { return in_place_; }
  // The recording as it was (or the copy freed); audio() is empty after.
  void release();

 private:
  struct Piece {
    size_t from = 0, size = 0;  // samples of the recording
    size_t to = 0;              // where they are kept meanwhile
  };
  std::vector<float>& samples_;
  TimeMap tmap_;
  std::span<const float> audio_;
  bool in_place_ = false;
  std::vector<Piece> moved_;  // the regions' samples, now at `to` in the compact audio
  std::vector<Piece> kept_;   // overwritten samples, now at `to` in `aside_`
  std::vector<float> aside_;
  std::vector<float> copy_;
};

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
