// The parts of one recording: every part is transcribed alone, so its
// speakers get the recording's ids by voice, and names given in one part
// reach the same speakers in the others.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "common/json.h"
#include "engine/speakers/speakers.h"

namespace velatone::engine {

// A stored voice at least this similar to a speaker's gives it that id.
inline constexpr double GROUP_MATCH = MERGE_SIMILARITY;

// Speaker id to text (another id, or a name), in insertion order.
using SpeakerTextMap = nlohmann::ordered_map<std::string, std::string>;
// Speaker id to voice, in insertion order.
using SpeakerVoiceMap = nlohmann::ordered_map<std::string, Voice>;

// What align_speakers() gives the transcription job.
struct Alignment {
  SpeakerTextMap ids;    // every local id to a distinct recording-wide id
  SpeakerTextMap names;  // recording-wide id to a non-empty name from another part
};

// Copies the names of session `sid`'s speakers to the same ids in the other
// parts of its recording, where a part still shows a default name and does
// not use the name yet. Each part is changed in one update() that reads it
// afresh, so a part saved meanwhile (by its job or an edit) loses nothing,
// and only the copied `speakers` entries are written. `sid` itself is never
// written. Throws what load(sid) throws, and what update() throws for a part
// other than a missing or unreadable one (those are skipped).
void share_names(const std::string& sid);

namespace detail {

// The number of a speaker id: "S" followed by decimal digits; -1 for any
// other text (a user may type any key into a record's `speakers`).
long speaker_number(const std::string& id);

// Matches speakers to known voices: pairs of an id of `local` that has a
// voice in `voices` and an id of `known` (both unit length), the most
// similar first (equal similarities by local id, then known id, larger
// first), each id taken once, down to GROUP_MATCH. Returns local id to known
// id for the matched ones. Throws std::invalid_argument for voices of
// different lengths.
SpeakerTextMap match_voices(const SpeakerVoiceMap& voices, const SpeakerVoiceMap& known,
                            const std::vector<std::string>& local);

// The records of the other parts of `s`'s recording (same non-empty `group`,
// another `id`), newest first. Parts that vanished, cannot be read or hold
// no record are skipped; other failures pass.
std::vector<Json> group_parts(const Json& s);

// Maps `local` (a part's speaker ids in order of first appearance) to
// recording-wide ids: a speaker whose voice in `cent` (unit length) is at
// least GROUP_MATCH similar to a voice stored by another part (summed over
// the parts) takes that id, best pairs first; the others get new numbers,
// in `local` order, above every id another part uses in its voices,
// speakers and lines. Names come from the newest part that stores a voice
// for an id. Throws std::invalid_argument for voices of different lengths.
Alignment align_speakers(const Json& s, const SpeakerVoiceMap& cent, const std::vector<std::string>& local);

}  // namespace detail
}  // namespace velatone::engine
