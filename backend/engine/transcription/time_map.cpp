#include "engine/transcription/time_map.h"

#include <algorithm>
#include <stdexcept>

#include "common/rounding.h"
#include "engine/store/audio.h"
#include "engine/store/environment.h"

namespace velatone::engine::detail {

std::pair<std::vector<float>, TimeMap> compact(std::span<const float> samples,
                                               const SpeechRegions& regions) {
  const size_t spacer = static_cast<size_t>(SPACER * SR);
  std::vector<std::span<const float>> chunks;
  TimeMap tmap;
  double position = 0.0;
  size_t joined = 0;
  for (const SpeechRegion& r : regions) {
    std::span<const float> chunk = slice(samples, r.start, r.end);
    if (!chunks.empty()) {
      position += SPACER;
      joined += spacer;
    }
    double length = static_cast<double>(chunk.size()) / SR;
    tmap.push_back({position, r.start, length});
    chunks.push_back(chunk);
    position += length;
    joined += chunk.size();
  }
  std::vector<float> audio;
  audio.reserve(joined);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) audio.insert(audio.end(), spacer, 0.0f);
    audio.insert(audio.end(), chunks[i].begin(), chunks[i].end());
  }
  return {std::move(audio), std::move(tmap)};
}

std::pair<double, double> to_real(double start, double end, const TimeMap& tmap) {
  if (tmap.empty()) throw std::invalid_argument("the time map is empty");
  auto after = std::upper_bound(tmap.begin(), tmap.end(), start,
                                [](double t, const TimeMapEntry& e) { return t < e.compact_start; });
  size_t i = after == tmap.begin() ? 0 : static_cast<size_t>(after - tmap.begin()) - 1;
  double region_end = tmap[i].compact_start + tmap[i].length;
  if (i + 1 < tmap.size() && start > region_end &&
      tmap[i + 1].compact_start - start < start - region_end)
    ++i;
  const TimeMapEntry& e = tmap[i];
  auto map = [&e](double t) { return e.real_start + std::min(e.length, std::max(0.0, t - e.compact_start)); };
  return {map(start), map(end)};
}

std::string hm(double seconds) {
  long minutes = static_cast<long>(round_whole(seconds / 60.0));
  long hours = minutes / 60;
  if (hours >= 1) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  return std::to_string(minutes) + " min";
}

}  // namespace velatone::engine::detail
