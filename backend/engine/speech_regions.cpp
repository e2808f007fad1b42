/*
 * Turns are padded and merged into regions, the regions' samples are joined into one shorter
 * signal, and times measured in that signal are carried back to the recording. The regions from
 * speech_regions are what compact cuts by, and the map it returns is what to_real searches. That
 * search is binary, so entries must stay in ascending compact_start, which compact ensures by
 * advancing one running position.
 */
#include "engine/speech_regions.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "common/rounding.h"
#include "engine/environment.h"

namespace velatone::engine::detail {

size_t sample_position(double t, size_t size) {
  double pos = t * SR;
  // Written as a negation so that NaN also gives 0; casting NaN to an integer is undefined.
  if (!(pos > 0)) return 0;
  if (pos >= static_cast<double>(size)) return size;
  return static_cast<size_t>(pos);
}

std::span<const float> slice(std::span<const float> samples, double from, double to) {
  const size_t a = sample_position(from, samples.size());
  const size_t b = sample_position(to, samples.size());
  return a < b ? samples.subspan(a, b - a) : std::span<const float>();
}

SpeechRegions speech_regions(const Turns& turns, double total, double pad, double gap) {
  Turns sorted = turns;
  std::sort(sorted.begin(), sorted.end(), [](const Turn& a, const Turn& b) {
    return std::tie(a.start, a.end, a.label) < std::tie(b.start, b.end, b.label);
  });
  SpeechRegions regions;
  for (const Turn& t : sorted) {
    double start = t.start - pad > 0.0 ? t.start - pad : 0.0;
    double end = t.end + pad < total ? t.end + pad : total;
    // Sorting lets each turn be compared with the last region alone. With pad 0.3 and gap 1.0,
    // turns 0–2 and 3.5–5 become 0–2.3 and 3.2–5.3; 0.9 apart, they merge into 0–5.3. The max
    // keeps a short turn inside a longer one from shrinking the region.
    if (!regions.empty() && start - regions.back().end < gap)
      regions.back().end = std::max(regions.back().end, end);
    else
      regions.push_back({start, end});
  }
  return regions;
}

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
    // Taken from the samples really cut, not from r.end - r.start, so that later entries stay in
    // step with the audio when a region is cut short at its end.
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
  // Finds the last entry starting at or before `start`. With a region ending at 2.0 and the next
  // at 2.5, a start of 2.3 moves on to the next, 0.2 away against 0.3.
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
  // Rounded before the split into hours, so 3599 seconds read "1 h 0 min", never "60 min".
  long minutes = static_cast<long>(round_whole(seconds / 60.0));
  long hours = minutes / 60;
  if (hours >= 1) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  return std::to_string(minutes) + " min";
}

}  // namespace velatone::engine::detail
