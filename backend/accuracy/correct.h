// Correction of misheard glossary terms and attendee names in transcript
// lines.
#pragma once

#include <string>
#include <vector>

#include "accuracy/terms.h"
#include "common/json.h"

namespace velatone::accuracy {

// One replacement: the words as they stood (without the punctuation at
// their edges) and the term written in their place.
struct Change {
  std::string from;
  std::string to;
  bool operator==(const Change&) const = default;
};

struct Corrected {
  std::string text;
  std::vector<Change> changes;  // in text order
};

// `text` (valid UTF-8) with every run of one to three words that is
// clearly a mishearing of one of `terms` replaced by that term. A run never
// spans a word ending in . ? ! , ; or :, a near tie between two terms
// changes nothing, and of overlapping runs only the best is replaced.
Corrected correct_text(const std::string& text, const std::vector<std::string>& terms);

// Corrects the "text" of every line of `segments` (a JSON array of
// transcript lines) in place against the glossary terms and the attendees'
// names and name words; returns the corrections as a JSON array of
// {"start", "speaker", "from", "to"} objects, line by line in text order.
// Reads no line when there are no terms. Throws KeyError for a line without
// "text" (or, when it changes, without "start" or "speaker") and TypeError
// for a line or text of the wrong kind; lines corrected before stay so.
Json correct_segments(Json& segments, const Json& glossary, const Json& attendees);

namespace detail {

// The terms to look for: glossary terms, attendees' full names, then each
// word of a name of several words whose letter key has 3 or more
// characters; each only once ignoring case.
TermList term_list(const Json& glossary, const Json& attendees);

}  // namespace detail
}  // namespace velatone::accuracy
