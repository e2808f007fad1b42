// Speaker names from self-introductions ("my name is ...", "I'm ...",
// "this is ... speaking"), and the pattern of a default speaker name.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "accuracy/terms.h"
#include "common/json.h"
#include "common/regex.h"

namespace velatone::accuracy {

// "Speaker", one space and a number, nothing else: a name nobody has given
// yet. Use with match().
const Regex& DEFAULT_NAME();

// The names speakers give themselves in `segments` (a JSON array of lines;
// "speaker" and "text" are read), as a JSON object from speaker id to name
// in the order of each speaker's first claim. "My name is X" claims X (or
// the attendee it fits); "I'm X", "I am X" and "this is X speaking/here/
// from" claim only an attendee that X fits. A speaker gets a name only when
// it claimed exactly one name and no other speaker claimed it. `attendees`
// is anything parse_terms takes. Throws KeyError for a line without "text",
// or without "speaker" when it claims a name, and TypeError for values of
// the wrong kind.
Json intro_names(const Json& segments, const Json& attendees);

namespace detail {

// A spoken name: one or two capitalised ASCII words; capture group 1.
inline constexpr std::string_view NAME = R"(([A-Z][a-zA-Z'\-]+(?:\s+[A-Z][a-zA-Z'\-]+)?))";

// "my name is" / "my name's" followed by a name.
const Regex& STRONG();
// "I'm", "I am" or "this is" followed by a name that is no possessive.
const Regex& WEAK();

// Words that never begin a name taken from a strong introduction.
inline constexpr std::array<std::string_view, 14> NOT_NAMES = {
    "not", "just", "here", "so", "sorry", "sure", "the", "going", "a", "an", "fine", "good", "glad", "happy"};

// The attendee (in its own spelling) whose name equals `name` ignoring
// case, else the only attendee having the first spoken word among its
// words; nothing when none or several do.
std::optional<std::string> match_attendee(std::string_view name, const TermList& attendees);

}  // namespace detail
}  // namespace velatone::accuracy
