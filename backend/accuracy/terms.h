// Term lists from the user's attendee and glossary text, and the prompt
// that primes the recogniser with them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "accuracy/errors.h"
#include "common/json.h"

namespace velatone::accuracy {

// Terms in order of first appearance: each non-empty, trimmed, inner white
// space single spaces, no two equal ignoring case (the first spelling kept).
using TermList = std::vector<std::string>;

// Longest prompt, in code points, before it is cut.
inline constexpr size_t PROMPT_CHARS = 600;

// The terms of `value`: a text split at commas, semicolons and line feeds,
// or a JSON array whose items are taken whole (an item that is not text
// becomes its JSON text). Null, false, zero, "" and {} give no terms; any
// other value throws TypeError.
TermList parse_terms(const Json& value);

// The recogniser's initial prompt: a sentence naming the attendees, then
// one naming the glossary terms followed by the vocabulary terms that are
// neither a glossary term nor an attendee (ignoring case). Longer than
// PROMPT_CHARS, it is cut before its last comma within that length and
// ends with ", right?". Nothing when there are no terms at all. Each
// argument is anything parse_terms takes, and fails as it does.
std::optional<std::string> whisper_prompt(const Json& glossary, const Json& attendees,
                                          const Json& vocabulary = Json(""));

namespace detail {

// Steps shared by every term source: white space collapsed and trimmed,
// blanks and repeats (ignoring case) dropped.
TermList clean_terms(const std::vector<std::string>& items);

}  // namespace detail
}  // namespace velatone::accuracy
