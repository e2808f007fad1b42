// How surely a window of transcribed words is a mishearing of a term: a
// letter key, a rough sound-alike key and a spelling-similarity ratio.
#pragma once

#include <string>
#include <string_view>

namespace velatone::accuracy {

// A term with fewer letters and digits is matched only exactly.
inline constexpr size_t MIN_FUZZY_LETTERS = 5;
// A similarity ratio at or above this is a mishearing on spelling alone...
inline constexpr double SPELL_ONLY = 0.88;
// ...and at or above this when the sound-alike keys are equal too.
inline constexpr double SPELL_AND_SOUND = 0.75;

namespace detail {

// `s` lower-cased (full Unicode mapping) keeping only a-z and 0-9.
std::string letters(std::string_view s);

// The sound-alike key of `s`: spelling variants of one sound made equal,
// later vowels dropped, repeats collapsed; "" when `s` has no letters.
std::string sound(std::string_view s);

// 0.0 (not a mishearing), 1.0 (the same letters) or a similarity ratio in
// [SPELL_AND_SOUND, 1.0) for the text `window` against `term`.
double score(std::string_view window, std::string_view term);

// score() for texts already reduced by letters().
double score_letters(std::string_view a, std::string_view b);

// 2.0 * M / (len(a) + len(b)) with M the characters in the matching blocks
// of a sequence matcher (longest block first, earliest in `a`, then in `b`;
// recursively left and right of it). When `b` has 200 or more characters,
// characters occurring in it more than len(b) / 100 + 1 times start no
// block. Compares byte by byte: meant for the ASCII keys of letters(). 1.0
// for two empty texts.
double similarity_ratio(std::string_view a, std::string_view b);

}  // namespace detail
}  // namespace velatone::accuracy
