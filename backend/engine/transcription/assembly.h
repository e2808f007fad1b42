// Transcript assembly: recognised words (in recording time) to transcript
// lines with recording-wide speaker ids and names, corrections and each
// speaker's average voice. The last steps of the transcription job.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accuracy/terms.h"
#include "common/json.h"
#include "engine/speakers/turn.h"
#include "engine/speakers/voice_map.h"

namespace velatone::engine {

// Two words of one speaker closer than this many seconds share a line.
inline constexpr double LINE_GAP = 2.0;

// What the job hands over; everything must outlive the call.
struct AssemblyInput {
  std::string sid;
  const Json& record;              // the session's record as the job loaded it
  double total = 0;                // the recording's length in seconds
  const Turns& turns;              // the diarizer's turns, not empty
  const Json& words;               // {"word", "start", "end"} in recording seconds, spoken order
  const Centroids& cent;           // the average voice of the turns' labels
  // Makes the voice map of the turns against `cent` (none for fewer than
  // two voices), reporting its windows done as it goes.
  std::function<std::optional<VoiceMap>(const WindowProgress&)> voice_map;
  const accuracy::TermList& glossary;
  const accuracy::TermList& attendees;
  std::optional<int> max_speakers;  // the attendee count when 2 or more
};

// Decides each word's speaker, builds the lines, aligns their speaker ids
// with the recording's other parts, folds ghost speakers when max_speakers
// is set, names the speakers, corrects the lines and keeps the voices.
// Reports its stage and lines to the session's progress. Returns the
// outcome to store: segments, status "done", duration, speakers, voices,
// corrections, in this order. Throws on a word without "word", "start" or
// "end", and passes on failures of the voice, alignment and correction
// steps.
Json assemble(const AssemblyInput& in);

namespace detail {

// Transcript lines from the words and one diarizer label per word: a word
// joins the last line when it has the same label and starts less than
// LINE_GAP after the line's (rounded) end; texts are joined as given, then
// trimmed; times rounded to 0.01; speaker "S" + label.
Json build_lines(const Json& words, const std::vector<int>& labels);

// "Speaker " and the id's number plus one ("S0" gives "Speaker 1").
std::string default_speaker_name(const std::string& id);

}  // namespace detail
}  // namespace velatone::engine
