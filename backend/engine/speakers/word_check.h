// Each recognised word's speaker: the diarizer turn at the word's middle,
// checked against the voice map, then evened out sentence by sentence.
#pragma once

#include <optional>
#include <vector>

#include "common/json.h"
#include "engine/speakers/turn.h"
#include "engine/speakers/voice_map.h"

namespace velatone::engine {

// The score lead another voice needs to replace the diarizer's label.
inline constexpr double REFINE_MARGIN = 0.1;

namespace detail {

// A pause of at least this many seconds before the next word ends a
// sentence.
inline constexpr double SENTENCE_PAUSE = 0.8;

// The label of the first turn (in list order) holding t, both edges
// included; else of the turn with the nearest edge, the earlier one on
// equal distances; 0 for no turns.
int speaker_at(double t, const Turns& turns);

// `spk`, unless another voice of `voice` scores at least REFINE_MARGIN
// better on average over the windows centred within half a second of t
// (unscored windows count as zeros); then that voice's label, the first on
// equal averages. `spk` as it is without a map, for a label without a
// centroid and where no window is near.
int refine(double t, int spk, const std::optional<VoiceMap>& voice);

// The labels (one per word of `words`, an array of records with "word",
// "start" and "end") with each sentence's leading and trailing runs of up to
// `edge` words that differ from the sentence's main speaker (most summed word
// time, the first heard on equal time) given that speaker. A sentence ends at
// a word ending in ".", "?" or "!" (white space ignored) or before a pause of
// SENTENCE_PAUSE or more. Returns a new list; throws std::invalid_argument
// when the counts differ or a word lacks its text or times.
std::vector<int> snap_to_sentences(const Json& words, const std::vector<int>& labels, int edge = 2);

}  // namespace detail
}  // namespace velatone::engine
