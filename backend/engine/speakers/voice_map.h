// The voices a transcript's words are checked against: the average voice of
// every diarizer label, and every short window of speech scored against
// each of them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "engine/speakers/speakers.h"
#include "engine/speakers/turn.h"

namespace velatone::engine {

inline constexpr double REFINE_WIN = 1.5;   // voice-map window length, seconds
inline constexpr double REFINE_STEP = 0.5;  // voice-map window step, seconds

// The unit-length average voice of every diarizer label that has one, in
// the order of each label's first turn.
using Centroids = nlohmann::ordered_map<int, Voice>;

// Every voice-map window scored against every centroid.
struct VoiceMap {
  std::vector<double> centers;  // window centres in seconds, ascending
  std::vector<int> ids;         // the labels of the centroids, one column each
  // centers.size() rows of ids.size() scores, row by row: the dot product of
  // the window's voice with each centroid. A window shorter than half a
  // second keeps a row of zeros.
  std::vector<float> scores;

  size_t windows() const { return centers.size(); }
  const float* row(size_t w) const { return scores.data() + w * ids.size(); }
};

// The voices of one turn's centroid windows.
struct TurnVoices {
  double start = 0;            // the turn's start, seconds
  double length = 0;           // its length, seconds
  std::vector<Voice> voices;   // one per centroid window, in time order
};
// Per diarizer label (in the order of each label's first turn), the turns a
// centroid is taken from, longest first.
using LabelTurnVoices = nlohmann::ordered_map<int, std::vector<TurnVoices>>;

// Called as (done, total) with window counts.
using WindowProgress = std::function<void(int done, int total)>;

namespace detail {

// Seconds of a label's turns from which its centroid windows are cut, and
// the least a turn must last to give any.
inline constexpr double CENTROID_WINDOW = 3.0;
inline constexpr double CENTROID_MIN_TURN = 1.5;
// A centroid window starts more than this before its turn's end.
inline constexpr double CENTROID_LAST_START = 1.4;
// Windows between two calls of the voice map's progress callback.
inline constexpr int VOICE_MAP_PROGRESS_EVERY = 200;

// The average voice of every label of `turns` (sorted by start, within
// `samples`, mono at SR): 3-second windows of the label's longest turns,
// longest first, until a turn under 1.5 s or EMB_SECONDS of turns taken.
// `emb` embeds each window; when empty, a new embedder() is made for the
// call. A label with no window gets no entry. Passes on whatever `emb`
// throws; std::invalid_argument for voices of different lengths.
Centroids centroids(std::span<const float> samples, const Turns& turns, const VoiceFunction& emb = {});

// The voices centroids() averages: for each label its turns longest first
// (stable), until a turn under CENTROID_MIN_TURN or EMB_SECONDS of turns
// taken, each with the voices of its windows. A label with no such turn
// has an empty list. Throws as centroids() does.
LabelTurnVoices turn_voices(std::span<const float> samples, const Turns& turns, const VoiceFunction& emb = {});

// The centroids of `voices`: each label's turns taken in order, by the same
// rule, and the mean of their windows' voices divided by its norm; a label
// without voices gets no entry. Turns of one label gathered from several
// stretches of a recording must be in the order of a stable sort by length,
// longest first.
Centroids centroids_of(const LabelTurnVoices& voices);

// The voice map of `turns`' speech (regions of the turns without padding)
// against `cent`: one REFINE_WIN window every REFINE_STEP seconds, each
// scored against every centroid by a new embedder() made for the call.
// None when `cent` holds fewer than two voices (no embedder is made then);
// a map with no windows when there are no regions. `on_progress`, when set,
// is called as (i, windows) after window i is scored for every i that is a
// multiple of 200. Passes on what the embedder and `on_progress` throw.
std::optional<VoiceMap> voice_map(std::span<const float> samples, const Turns& turns, const Centroids& cent,
                                  const WindowProgress& on_progress = {});

}  // namespace detail
}  // namespace velatone::engine
