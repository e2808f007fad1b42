#include "accuracy/sound.h"

#include <gtest/gtest.h>

namespace velatone::accuracy::detail {
namespace {

TEST(Letters, KeepsAsciiLettersAndDigits) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"O'Brien-Smith, Jr.", "obriensmithjr"},
      {"Zo\u00eb 2nd", "zo2nd"},              // accented letters go, not reduced
      {"\u00e9\u00e8 \u2014 !?", ""},          // nothing ASCII left
      {"\u0130stanbul", "istanbul"},          // İ lower-cases to i + combining dot
      {"\u212a9", "k9"},                      // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(letters(c.in), c.want) << c.in;
}

TEST(Sound, Keys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"cell", "sl"},     {"sell", "sl"},       {"echo", "ak"},      {"exit", "akst"},
      {"yacht", "akt"},   {"quick", "k"},       {"match", "mk"},     {"aaaa", "a"},
      {"Phillip", "flp"}, {"knight", "kngt"},   {"Xavier", "ksvr"},  {"Dodge", "dj"},
      {"Cecil", "sl"},    {"Wheat", "wt"},      {"hhh", "h"},        {"1st", "1st"},
      {"Zo\u00eb", "s"},  {"\u2014 \u00e9", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sound(c.in), c.want) << c.in;
}

TEST(SimilarityRatio, MatchesSequenceMatcher) {
  // Expected values from a reference sequence matcher.
  struct Case {
    std::string a, b;
    double want;
  } cases[] = {
      {"symposium", "simposium", 0.8888888888888888},
      {"latensy", "latency", 0.8571428571428571},
      {"ecstatic", "ekstatic", 0.875},
      {"abcd", "bcda", 0.75},
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"qwerty", "asdfgh", 0.0},
      // Equally long blocks: the earliest in a, then in b, decides.
      {"baa", "acabb", 0.25},
      {"bcbaaa", "aaca", 0.6},
      {"bcb", "cab", 0.3333333333333333},
      // A second text of 200 or more: its popular characters start no block.
      {std::string(100, 'a') + "bcdefghijbcdefghijbcdefghijbcdefghijbcdefghijbcdefghij" + std::string(20, 'a'),
       std::string(150, 'a') + "bcdefghijbcdefghijbcdefghijbcdefghijbcdefghijbcdefghij", 0.5291005291005291},
      {[] { std::string s; for (int i = 0; i < 100; ++i) s += "ba"; return s + "xyz"; }(),
       [] { std::string s; for (int i = 0; i < 100; ++i) s += "ab"; return s + "xyz"; }(), 0.014778325123152709},
  };
  for (const auto& c : cases) EXPECT_EQ(similarity_ratio(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Score, Table) {
  struct Case {
    const char* window;
    const char* term;
    double want;
  } cases[] = {
      {"Road-Map!", "roadmap", 1.0},                      // same letters
      {"JOHN", "John", 1.0},
      {"road", "roadmap", 0.0},                           // inside the term
      {"roadmaps", "roadmap", 0.0},                       // term inside the window
      {"Jonh", "John", 0.0},                              // term under 5 letters
      {"\u2014", "roadmap", 0.0},                         // no letters
      {"gnocchi", "nokey", 0.0},                          // first letters differ
      {"yvette", "evette", 0.0},                          // y is no vowel here
      {"ikstatic", "ekstatic", 0.875},                    // two vowels may differ
      {"symposium", "simposium", 0.8888888888888888},     // spelling alone
      {"latensy", "latency", 0.8571428571428571},         // keys both ltns
      {"ecstatic", "ekstatic", 0.875},                    // keys both akstk
      {"abcdefghijklmnopqrstuvwxy", "abcdefghij123nopqrstuvwxy", 0.88},  // exactly SPELL_ONLY
      {"abcdefghijklmnopqrstuvwxy", "abcdefghij1234opqrstuvwxy", 0.0},   // 0.84, keys differ
      {"bakeroni", "bokeruni", 0.75},                     // exactly SPELL_AND_SOUND, keys bkrn
      {"abcdefgh", "abcdefxy", 0.0},                      // 0.75, keys differ
      {"kubernetis", "Kubernetes", 0.9},
  };
  for (const auto& c : cases) EXPECT_EQ(score(c.window, c.term), c.want) << c.window << " / " << c.term;
}

}  // namespace
}  // namespace velatone::accuracy::detail
