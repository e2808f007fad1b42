// Ghost speakers: extra speakers that say next to nothing, beyond the
// number of people known to have taken part.
#pragma once

#include "common/json.h"

namespace velatone::engine {

// A speaker with this many seconds of talk or more is never a ghost.
inline constexpr int GHOST_SECONDS = 20;

namespace detail {

// Two lines of one speaker are joined when the second starts less than this
// after the first ends.
inline constexpr double GHOST_JOIN_GAP = 2.0;

// While more speakers than `max_speakers` remain, the speakers with the
// least talk (each under GHOST_SECONDS in all, equal talk in order of first
// line) become ghosts; each of their lines goes to the speaker of the
// nearest line that is not a ghost's (the earlier on equal gaps), and close
// lines of one speaker are then joined. `segments` is a time-ordered array
// of lines ("start", "end", "speaker", "text"). Returns `segments` as it is
// when no speaker, or every speaker, would be a ghost; else new lines.
// Throws std::invalid_argument for a line without its times, speaker or
// text.
Json fold_ghosts(const Json& segments, long max_speakers);

}  // namespace detail
}  // namespace velatone::engine
