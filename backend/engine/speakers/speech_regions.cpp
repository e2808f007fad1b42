/*
 * Sorts a copy of the turns, then widens, clips and joins them into stretches of speech in one
 * pass.
 */
#include "engine/speakers/speech_regions.h"

#include <algorithm>
#include <tuple>

namespace velatone::engine::detail {

SpeechRegions speech_regions(const Turns& turns, double total, double pad, double gap) {
  Turns sorted = turns;
  std::sort(sorted.begin(), sorted.end(), [](const Turn& a, const Turn& b) {
    return std::tie(a.start, a.end, a.label) < std::tie(b.start, b.end, b.label);
  });
  SpeechRegions regions;
  for (const Turn& t : sorted) {
    double start = t.start - pad > 0.0 ? t.start - pad : 0.0;
    double end = t.end + pad < total ? t.end + pad : total;
    // Both times are already padded: with 0.3 and 1.0, turns 0–2 and 3.5–5 give 3.2 - 2.3 = 0.9
    // and join.
    if (!regions.empty() && start - regions.back().end < gap)
      regions.back().end = std::max(regions.back().end, end);
    else
      regions.push_back({start, end});
  }
  return regions;
}

}  // namespace velatone::engine::detail
