/*
 * Rates how close a window of words is to a term, working on reduced letter keys. score() builds
 * the keys with letters() and passes them to score_letters(), which settles equal and hopeless
 * pairs with cheap tests. What is left goes to similarity_ratio(), which adds up the matching
 * blocks found by longest_block(). A ratio in the middle range counts only if sound_of_letters()
 * gives both keys the same sound. The functions share no state beyond constants.
 */
#include "accuracy/sound.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/text.h"

namespace velatone::accuracy::detail {

namespace {

// Spelling replacements of the sound-alike key, applied in this order.
constexpr std::pair<std::string_view, std::string_view> SOUND_PAIRS[] = {
    {"ph", "f"}, {"ck", "k"}, {"qu", "kw"}, {"q", "k"},  {"x", "ks"},
    {"z", "s"},  {"dg", "j"}, {"tch", "ch"}, {"wh", "w"}, {"gh", "g"},
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Every non-overlapping `from` replaced by `to`, scanning left to right.
std::string replace_all(const std::string& s, std::string_view from, std::string_view to) {
  // `from` must not be empty, or the search would never move on. Each search resumes behind the
  // last match in `s`, so inserted text is not replaced again in the same pass.
  std::string out;
  size_t last = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out += to;
    last = at + from.size();
  }
  out.append(s, last);
  return out;
}

// sound() of a text that letters() has already reduced.
std::string sound_of_letters(std::string s) {
  // The order matters: "qu" has to go before "q", which would leave no "qu" to find. "phoenix"
  // becomes "foeniks" here and ends as "fnks", the same key as "fenics".
  for (auto [from, to] : SOUND_PAIRS) s = replace_all(s, from, to);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 'c') continue;
    // Runs after the pairs, so the "ch" left from "tch" also gets a "k" here, and its "h" is
    // dropped below.
    bool soft = i + 1 < s.size() && is_one_of(s[i + 1], "eiy");
    s[i] = soft ? 's' : 'k';
  }
  if (s.empty()) return s;
  // A leading vowel or y becomes "a", so words starting with different vowels can still agree. A
  // leading h or w stays, though later ones are dropped.
  std::string key(1, is_one_of(s[0], "aeiouy") ? 'a' : s[0]);
  for (size_t i = 1; i < s.size(); ++i)
    if (!is_one_of(s[i], "aeiouyhw")) key += s[i];
  // Comes after the vowels are gone, so repeats that a vowel kept apart merge too: "banana" gives
  // "bnn", then "bn".
  key.erase(std::unique(key.begin(), key.end()), key.end());
  return key;
}

// Start in `a`, start in `b` and length; a `k` of 0 means nothing matched.
struct Block {
  size_t i, j, k;
};

// The longest matching block of a[alo, ahi) and b[blo, bhi): earliest in a,
// then in b; popular characters start no block but a found block grows
// over them.
Block longest_block(std::string_view a, std::string_view b, size_t alo, size_t ahi, size_t blo,
                    size_t bhi, const std::array<bool, 256>& popular) {
  size_t besti = alo, bestj = blo, best = 0;
  // run[j - blo + 1]: length of the block ending at a[i - 1], b[j].
  std::vector<size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
  for (size_t i = alo; i < ahi; ++i) {
    for (size_t j = blo; j < bhi; ++j) {
      size_t& k = cur[j - blo + 1];
      if (a[i] != b[j] || popular[static_cast<unsigned char>(b[j])]) {
        k = 0;
        continue;
      }
      k = prev[j - blo] + 1;
      // Strictly greater, so among equally long blocks the first one found stays.
      if (k > best) {
        besti = i + 1 - k;
        bestj = j + 1 - k;
        best = k;
      }
    }
    // The old row is reused without clearing. That works because the inner loop writes each cell
    // except the first, which stays 0.
    std::swap(prev, cur);
  }
  // Changes the block only when popular characters bound it; otherwise the scan has already found
  // its full length.
  while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
    --besti;
    --bestj;
    ++best;
  }
  while (besti + best < ahi && bestj + best < bhi && a[besti + best] == b[bestj + best]) ++best;
  return {besti, bestj, best};
}

}  // namespace

std::string letters(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (is_key_char(c)) out += c;
    }
    return out;
  }
  for (char c : text::lower(s))
    if (is_key_char(c)) out += c;
  return out;
}

std::string sound(std::string_view s) { return sound_of_letters(letters(s)); }

double similarity_ratio(std::string_view a, std::string_view b) {
  // Also keeps the division at the end from being 0 / 0.
  if (a.empty() && b.empty()) return 1.0;
  std::array<bool, 256> popular{};
  if (b.size() >= 200) {
    std::array<size_t, 256> count{};
    for (char c : b) ++count[static_cast<unsigned char>(c)];
    // Integer division: with 250 characters the limit is 250 / 100 + 1 = 3, so a character is
    // popular from its fourth occurrence.
    for (size_t c = 0; c < 256; ++c) popular[c] = count[c] > b.size() / 100 + 1;
  }
  size_t matched = 0;
  // Range pairs still to be searched. The order they are taken in does not affect the sum. "abcd"
  // against "bcde" matches "bcd" and leaves no pair with text on both sides, giving 2 * 3 / 8 =
  // 0.75.
  std::vector<std::array<size_t, 4>> todo = {{0, a.size(), 0, b.size()}};
  while (!todo.empty()) {
    auto [alo, ahi, blo, bhi] = todo.back();
    todo.pop_back();
    Block m = longest_block(a, b, alo, ahi, blo, bhi, popular);
    if (m.k == 0) continue;
    matched += m.k;
    if (alo < m.i && blo < m.j) todo.push_back({alo, m.i, blo, m.j});
    if (m.i + m.k < ahi && m.j + m.k < bhi) todo.push_back({m.i + m.k, ahi, m.j + m.k, bhi});
  }
  return (2.0 * static_cast<double>(matched)) / static_cast<double>(a.size() + b.size());
}

double score_letters(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0.0;
  // Stands before the length test so that short terms can still match exactly.
  if (a == b) return 1.0;
  // The next three tests all give 0.0, so the cheapest go first.
  if (b.size() < MIN_FUZZY_LETTERS) return 0.0;
  if (a[0] != b[0] && !(is_one_of(a[0], "aeiou") && is_one_of(b[0], "aeiou"))) return 0.0;
  // One key inside the other is no mishearing: "deploy" scores 0.0 against "deployment".
  if (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos) return 0.0;
  // The ratio cannot exceed 2 * min(A, B) / (A + B).
  double bound = 2.0 * static_cast<double>(std::min(a.size(), b.size())) /
                 static_cast<double>(a.size() + b.size());
  // Saves the costly block search when the lengths alone rule a match out: 5 against 9 letters
  // gives at most 10 / 14, about 0.71, while 5 against 8 can reach 0.77.
  if (bound < SPELL_AND_SOUND) return 0.0;
  double r = similarity_ratio(a, b);
  if (r >= SPELL_ONLY) return r;
  // "meier" has the ratio 0.8 with both "meyer" and "meter". The sound keys "mr" and "mr" accept
  // the first; "mr" and "mtr" reject the second.
  if (r >= SPELL_AND_SOUND && sound_of_letters(std::string(a)) == sound_of_letters(std::string(b)))
    return r;
  return 0.0;
}

double score(std::string_view window, std::string_view term) {
  return score_letters(letters(window), letters(term));
}

}  // namespace velatone::accuracy::detail

