/*
 * Embeds short windows of speech and derives two things from them: an average voice per diarizer
 * label, and a table scoring overlapping windows against those averages. turn_voices() gathers the
 * voices and centroids_of() averages them; centroids() chains the two, while a caller that pools
 * several stretches can run them apart. voice_map() needs the finished centroids, whose order
 * fixes its score columns.
 */
#include "engine/speakers/voice_map.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/speakers/speech_regions.h"
#include "engine/store/audio.h"
#include "engine/store/environment.h"

namespace velatone::engine::detail {

namespace {

// Added to the last window start of a region, so that a start falling on
// its end minus REFINE_WIN is kept.
constexpr double START_TOLERANCE = 0.000001;
constexpr size_t MIN_WINDOW_SAMPLES = SR / 2;

using Span = std::pair<double, double>;  // start, end of one turn

// The element-wise mean of `vectors` (not empty), divided by its norm.
Voice mean_voice(const std::vector<Voice>& vectors) {
  Voice sum(vectors.front().size(), 0.0);
  for (const Voice& v : vectors) {
    if (v.size() != sum.size()) throw std::invalid_argument("voices of different lengths");
    for (size_t d = 0; d < sum.size(); ++d) sum[d] += v[d];
  }
  for (double& x : sum) x /= static_cast<double>(vectors.size());
  return unit(std::move(sum));
}

}  // namespace

LabelTurnVoices turn_voices(std::span<const float> samples, const Turns& turns, const VoiceFunction& emb) {
  nlohmann::ordered_map<int, std::vector<Span>> groups;
  for (const Turn& t : turns) groups[t.label].emplace_back(t.start, t.end);
  const VoiceFunction voice = emb ? emb : embedder();

  LabelTurnVoices out;
  for (auto& [label, group] : groups) {
    // Start minus end is the negative length, so ascending order puts the longest turn first, and
    // stability keeps equal turns in time order.
    std::stable_sort(group.begin(), group.end(),
                     [](const Span& a, const Span& b) { return a.first - a.second < b.first - b.second; });
    std::vector<TurnVoices>& taken = out[label];
    double used = 0.0;
    for (const auto& [s, e] : group) {
      // Sorted by length, so after one short turn the rest are short too. The budget is tested
      // before a turn is taken, so the last one may run past EMB_SECONDS.
      if (e - s < CENTROID_MIN_TURN || used >= EMB_SECONDS) break;
      TurnVoices turn{s, e - s, {}};
      // A turn of 7 s gives ceil(5.6 / 3) = 2 windows and its last second is dropped; 7.5 s gives
      // ceil(6.1 / 3) = 3, the third 1.5 s long.
      const double count = std::ceil(((e - CENTROID_LAST_START) - s) / CENTROID_WINDOW);
      for (long k = 0; k < static_cast<long>(count); ++k) {
        const double w = s + CENTROID_WINDOW * static_cast<double>(k);
        turn.voices.push_back(voice(slice(samples, w, std::min(w + CENTROID_WINDOW, e))));
      }
      taken.push_back(std::move(turn));
      used += e - s;
    }
  }
  return out;
}

Centroids centroids_of(const LabelTurnVoices& voices) {
  Centroids out;
  for (const auto& [label, turns] : voices) {
    std::vector<Voice> vectors;
    double used = 0.0;
    for (const TurnVoices& t : turns) {
      // The limit is applied again because lists pooled from several stretches can hold more than
      // EMB_SECONDS.
      if (t.length < CENTROID_MIN_TURN || used >= EMB_SECONDS) break;
      vectors.insert(vectors.end(), t.voices.begin(), t.voices.end());
      used += t.length;
    }
    if (!vectors.empty()) out[label] = mean_voice(vectors);
  }
  return out;
}

Centroids centroids(std::span<const float> samples, const Turns& turns, const VoiceFunction& emb) {
  return centroids_of(turn_voices(samples, turns, emb));
}

std::optional<VoiceMap> voice_map(std::span<const float> samples, const Turns& turns, const Centroids& cent,
                                  const WindowProgress& on_progress) {
  if (cent.size() < 2) return std::nullopt;
  const VoiceFunction emb = embedder();

  VoiceMap map;
  for (const auto& [label, voice] : cent) map.ids.push_back(label);
  const size_t n_ids = map.ids.size();

  const double total = static_cast<double>(samples.size()) / SR;
  for (const SpeechRegion& r : speech_regions(turns, total, 0.0)) {
    // A 4 s region gives ceil(2.500001 / 0.5) = 6 starts, 0 to 2.5. One shorter than REFINE_WIN
    // still gets one window, thanks to the max and the tolerance.
    const double count =
        std::ceil(((std::max(r.end - REFINE_WIN, r.start) + START_TOLERANCE) - r.start) / REFINE_STEP);
    for (long k = 0; k < static_cast<long>(count); ++k) map.centers.push_back(r.start + REFINE_STEP * k);
  }

  const size_t n = map.centers.size();
  const int n_report = static_cast<int>(n);
  map.scores.assign(n * n_ids, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const double w = map.centers[i];
    std::span<const float> window = slice(samples, w, w + REFINE_WIN);
    if (window.size() >= MIN_WINDOW_SAMPLES) {
      const Voice v = emb(window);
      float* row = map.scores.data() + i * n_ids;
      size_t k = 0;
      // Walks `cent` in the same order that filled map.ids, so column k belongs to ids[k].
      for (const auto& [label, c] : cent) row[k++] = static_cast<float>(dot(c, v));
    }
    if (on_progress && i % VOICE_MAP_PROGRESS_EVERY == 0) on_progress(static_cast<int>(i), n_report);
  }
  // Until here `centers` held window starts, which the slicing above relies on.
  for (double& c : map.centers) c += REFINE_WIN / 2;
  return map;
}

}  // namespace velatone::engine::detail
