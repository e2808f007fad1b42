// Speaker diarization: who speaks when in one recording, with the
// diarizer's labels cleaned up by voice and by talk time.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/speakers/speaker_models.h"
#include "engine/speakers/speech_regions.h"
#include "engine/speakers/turn.h"
#include "engine/store/audio.h"

namespace velatone::engine {

// A speaker embedding divided by its length, so that the dot product of two
// voices is their cosine similarity. An all-zero embedding stays all zeros.
using Voice = std::vector<double>;

// The voice of a chunk of samples (mono at SR; callers hand it at least
// half a second).
using VoiceFunction = std::function<Voice(std::span<const float> chunk)>;

// Labels whose voices are at least this similar are joined.
inline constexpr double MERGE_SIMILARITY = 0.8;
// The lowest similarity still joined while more voiced labels than
// attendees remain.
inline constexpr double CAPPED_MERGE_FLOOR = 0.6;

// The speaker turns of `samples` (mono at SR), sorted by start. The models
// are loaded on every call (SEG_MODEL and EMB_MODEL of env(), 4 threads
// each). A `num_speakers` given and above 0 fixes the number of speakers and
// the diarizer's turns come back as they are; otherwise `threshold` decides
// the clustering and the labels are joined by voice and by talk time, a
// second time capped at `max_speakers` (the attendee count, when given and
// above 0) if more labels remain. `on_progress` gets the diarizer's (done,
// total) chunk counts. Throws SpeakerModelError for a missing library or
// model file, and passes on whatever the models or `on_progress` throw.
Turns diarize(std::span<const float> samples, std::optional<int> num_speakers = std::nullopt,
              double threshold = 0.8, const ChunkProgress& on_progress = {},
              std::optional<int> max_speakers = std::nullopt);

namespace detail {

// Seconds of a label's longest turns after which no further turn is taken
// for its voice.
inline constexpr int EMB_SECONDS = 90;

// A new voice function over its own extractor of EMB_MODEL (4 threads),
// which lives as long as the function. Throws SpeakerModelError when the
// library or the model is missing.
VoiceFunction embedder();

// `v` divided by its Euclidean norm; unchanged when the norm is 0.
Voice unit(Voice v);
// The dot product. Throws std::invalid_argument for vectors of different
// lengths.
double dot(const Voice& a, const Voice& b);
// Σ wᵢ·vᵢ / Σ wᵢ, element by element; `vectors` is not empty.
Voice weighted_mean(const std::vector<Voice>& vectors, const std::vector<double>& weights);

// Joins labels whose voices match, the most similar pair first, while the
// best similarity is at least `min_similarity` (MERGE_SIMILARITY when
// none); with a `max_speakers` given and not 0, also pairs down to
// CAPPED_MERGE_FLOOR while more voiced labels than that remain. Every label
// gets its voice from up to about EMB_SECONDS of its longest turns. Returns
// one turn per input turn with its label mapped; with fewer than two labels
// the input comes back and no extractor is built.
Turns merge_similar(const Turns& turns, std::span<const float> samples,
                    std::optional<double> min_similarity = std::nullopt,
                    std::optional<int> max_speakers = std::nullopt);

// Gives every turn of a minor label (less than `min_share` of all speech and
// less than `min_seconds`) the label of the nearest turn of a main label;
// the top talker is always main. Returns one turn per input turn; with fewer
// than two labels the input comes back.
Turns merge_minor(const Turns& turns, double min_share = 0.1, double min_seconds = 20);

}  // namespace detail
}  // namespace velatone::engine
