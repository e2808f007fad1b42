/*
 * One plan serves both ways of building the compact audio: lay_out() works out sample offsets and
 * the time map without touching a sample, and compact() and CompactAudio both follow it.
 * CompactAudio shifts the regions left inside the recording's buffer when fits_in_place() allows,
 * and holds compact()'s copy otherwise. In place, the recording stays altered until release()
 * undoes the moves. to_real() needs only the time map, not the audio.
 */
#include "engine/transcription/time_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/rounding.h"
#include "engine/store/audio.h"
#include "engine/store/environment.h"

namespace velatone::engine::detail {

namespace {

// Where compact() puts each region: the region's samples in the recording
// and the offset of their copy in the compact audio.
struct Layout {
  // Views into the recording; chunks, offsets and tmap run in step, one entry per region.
  std::vector<std::span<const float>> chunks;
  std::vector<size_t> offsets;
  TimeMap tmap;
  size_t joined = 0;  // samples of the compact audio
};

Layout lay_out(std::span<const float> samples, const SpeechRegions& regions) {
  const size_t spacer = static_cast<size_t>(SPACER * SR);
  Layout out;
  double position = 0.0;
  for (const SpeechRegion& r : regions) {
    std::span<const float> chunk = slice(samples, r.start, r.end);
    if (!out.chunks.empty()) {
      position += SPACER;
      out.joined += spacer;
    }
    // Measured from the samples actually cut, not from r.end - r.start, so the map stays in step
    // with `joined` when a region is cut short.
    double length = static_cast<double>(chunk.size()) / SR;
    out.tmap.push_back({position, r.start, length});
    out.chunks.push_back(chunk);
    out.offsets.push_back(out.joined);
    position += length;
    out.joined += chunk.size();
  }
  return out;
}

// True when every region's samples can move left to their offset in
// order without overwriting a later region's samples before it moves.
bool fits_in_place(std::span<const float> samples, const Layout& layout) {
  size_t end_of_previous = 0;
  for (size_t i = 0; i < layout.chunks.size(); ++i) {
    if (layout.chunks[i].empty()) continue;  // nothing to move
    const size_t at = static_cast<size_t>(layout.chunks[i].data() - samples.data());
    // The first test catches overlapping or unordered regions, the second a region that would have
    // to move right.
    if (at < end_of_previous || layout.offsets[i] > at) return false;
    end_of_previous = at + layout.chunks[i].size();
  }
  // Empty regions skip the checks above but still add spacers, which can push the total past the
  // buffer.
  return layout.joined <= samples.size();
}

}  // namespace

std::pair<std::vector<float>, TimeMap> compact(std::span<const float> samples,
                                               const SpeechRegions& regions) {
  const size_t spacer = static_cast<size_t>(SPACER * SR);
  Layout layout = lay_out(samples, regions);
  std::vector<float> audio;
  audio.reserve(layout.joined);
  for (size_t i = 0; i < layout.chunks.size(); ++i) {
    if (i > 0) audio.insert(audio.end(), spacer, 0.0f);
    audio.insert(audio.end(), layout.chunks[i].begin(), layout.chunks[i].end());
  }
  return {std::move(audio), std::move(layout.tmap)};
}

CompactAudio::CompactAudio(std::vector<float>& samples, const SpeechRegions& regions) : samples_(samples) {
  Layout layout = lay_out(samples, regions);
  tmap_ = std::move(layout.tmap);
  if (!fits_in_place(samples, layout)) {
    copy_ = compact(samples, regions).first;
    audio_ = copy_;
    return;
  }
  in_place_ = true;
  float* const data = samples.data();
  // The samples outside every region that the compact audio will cover.
  size_t gap = 0, aside = 0;
  // Notes the stretch from `gap` to `end`, cut at the compact length. Regions 2-5 s and 8-10 s
  // give 5.5 s of compact audio, so 0-2 s and 5-5.5 s are kept.
  auto keep_gap_until = [&](size_t end) {
    const size_t stop = std::min(end, layout.joined);
    if (gap < stop) {
      kept_.push_back({gap, stop - gap, aside});
      aside += stop - gap;
    }
  };
  for (const std::span<const float>& chunk : layout.chunks) {
    if (chunk.empty()) continue;
    const size_t at = static_cast<size_t>(chunk.data() - data);
    keep_gap_until(at);
    gap = std::max(gap, at + chunk.size());
  }
  keep_gap_until(samples.size());
  aside_.reserve(aside);
  for (const Piece& p : kept_) aside_.insert(aside_.end(), data + p.from, data + p.from + p.size);

  size_t end = 0;
  for (size_t i = 0; i < layout.chunks.size(); ++i) {
    std::fill(data + end, data + layout.offsets[i], 0.0f);  // the spacer before it
    end = layout.offsets[i];
    const std::span<const float> chunk = layout.chunks[i];
    if (chunk.empty()) continue;
    const size_t at = static_cast<size_t>(chunk.data() - data);
    // Source and target overlap when a region moves by less than its own length, hence memmove.
    if (at != end) std::memmove(data + end, data + at, chunk.size() * sizeof(float));
    moved_.push_back({at, chunk.size(), end});
    end += chunk.size();
  }
  audio_ = std::span<const float>(data, layout.joined);
}

void CompactAudio::release() {
  audio_ = {};
  if (!in_place_) {
    std::vector<float>().swap(copy_);
    return;
  }
  in_place_ = false;
  float* const data = samples_.data();
  // Last region first: each goes right, past the compact places of those
  // before it and short of the places of those after it.
  for (auto p = moved_.rbegin(); p != moved_.rend(); ++p)
    if (p->from != p->to) std::memmove(data + p->from, data + p->to, p->size * sizeof(float));
  // Must follow the moves: until then the regions' compact copies may lie on these places.
  for (const Piece& p : kept_) std::copy_n(aside_.data() + p.to, p.size, data + p.from);
  std::vector<float>().swap(aside_);
  moved_.clear();
  kept_.clear();
}

std::pair<double, double> to_real(double start, double end, const TimeMap& tmap) {
  if (tmap.empty()) throw std::invalid_argument("the time map is empty");
  auto after = std::upper_bound(tmap.begin(), tmap.end(), start,
                                [](double t, const TimeMapEntry& e) { return t < e.compact_start; });
  // The last region starting at or before `start`, or the first if none does; the search relies on
  // ascending compact_start.
  size_t i = after == tmap.begin() ? 0 : static_cast<size_t>(after - tmap.begin()) - 1;
  double region_end = tmap[i].compact_start + tmap[i].length;
  if (i + 1 < tmap.size() && start > region_end &&
      tmap[i + 1].compact_start - start < start - region_end)
    ++i;
  const TimeMapEntry& e = tmap[i];
  // Clamped to the region: with 3 s from real 2 s and the next region at compact 3.5 s, a word at
  // 2.8-3.6 s maps to 4.8-5 s.
  auto map = [&e](double t) { return e.real_start + std::min(e.length, std::max(0.0, t - e.compact_start)); };
  return {map(start), map(end)};
}

// Rounds before splitting off hours, so 3590 s gives "1 h 0 min", not "60 min".
std::string hm(double seconds) {
  long minutes = static_cast<long>(round_whole(seconds / 60.0));
  long hours = minutes / 60;
  if (hours >= 1) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  return std::to_string(minutes) + " min";
}

}  // namespace velatone::engine::detail
