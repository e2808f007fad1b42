/*
 * Checks how user-supplied names and terms become a clean list, and how such lists become the
 * prompt text for speech recognition. parse_terms is tested first, on text, lists, empty values
 * and wrong types. whisper_prompt is then given glossary, attendees and vocabulary in the same
 * loose forms, and its exact wording and its cut at 600 code points are compared.
 */
#include "accuracy/terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velatone::accuracy {
namespace {

TEST(ParseTerms, TextAndLists) {
  struct Case {
    const char* label;
    Json value;
    TermList want;
  } cases[] = {
      {"null", Json(), {}},
      {"empty text", Json(""), {}},
      {"only separators", Json(" ,;\n , ;\n\n"), {}},
      {"empty list", Json::array(), {}},
      {"false", Json(false), {}},
      {"zero", Json(0), {}},
      {"zero real", Json(0.0), {}},
      {"empty object", Json::object(), {}},
      {"every separator", Json("Ada,Bo;Cy\nDee"), {"Ada", "Bo", "Cy", "Dee"}},
      {"adjacent separators", Json("Alpha,,Beta;,Gamma"), {"Alpha", "Beta", "Gamma"}},
      {"case and inner space", Json("New   York;new york; NEW\tYORK"), {"New York"}},
      {"CR LF lines", Json("Anna Lee\r\nBen\r\n"), {"Anna Lee", "Ben"}},
      {"full case mapping", Json("Zo\u00eb, ZO\u00cb, Stra\u00dfe, STRASSE"),
       {"Zo\u00eb", "Stra\u00dfe", "STRASSE"}},
      {"list items stay whole", Json::array({"Smith, John", "  a\t\tb  c ", "", "smith, JOHN"}),
       {"Smith, John", "a b c"}},
      {"list items of other kinds", Json::array({42, 1.5, true, nullptr, "42"}), {"42", "1.5", "true", "null"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_terms(c.value), c.want) << c.label;
}

TEST(ParseTerms, NestedListItemIsOneTerm) {
  TermList got = parse_terms(Json::array({Json::array({"a", "b"}), Json::object({{"k", 1}})}));
  ASSERT_EQ(got.size(), 2u);
  // The exact text of a nested item is left open; it only has to stay on one line.
  for (const std::string& t : got) EXPECT_EQ(t.find('\n'), std::string::npos) << t;
}

// Zero, false and an empty object pass as no terms, but their non-empty counterparts are errors.
// NaN does not equal zero, so it belongs here too.
TEST(ParseTerms, OtherValuesAreTypeErrors) {
  Json values[] = {Json(5), Json(-1.5), Json(true), Json::object({{"a", 1}}),
                   Json(std::numeric_limits<double>::quiet_NaN())};
  for (const Json& v : values) EXPECT_THROW(parse_terms(v), TypeError) << v.type_name();
}

// Vocabulary follows the glossary in the second sentence, minus anything already among glossary or
// attendees: "kafka, BOB, Helm, redis" adds only Helm. An attendee who is also a glossary term is
// named in both sentences.
TEST(WhisperPrompt, Sentences) {
  struct Case {
    const char* label;
    Json glossary, attendees, vocabulary;
    std::optional<std::string> want;
  } cases[] = {
      {"nothing at all", Json(), Json(""), Json::array(), std::nullopt},
      {"vocabulary alone", Json(""), Json(), Json("Kubernetes"),
       "Uh, we talked about, like, Kubernetes, right?"},
      {"people and a term", Json("Kafka"), Json("Ann Lee, Bob"), Json(""),
       "Um, so, like, you know, Ann Lee, uh, Bob here. Uh, we talked about, like, Kafka, right?"},
      {"people alone", Json(), Json::array({"Ann"}), Json(), "Um, so, like, you know, Ann here."},
      {"vocabulary repeats dropped", Json("Kafka;Redis"), Json("Bob"), Json("kafka, BOB, Helm, redis"),
       "Um, so, like, you know, Bob here. Uh, we talked about, like, Kafka, um, Redis, um, Helm, right?"},
      {"attendee also a glossary term", Json("kafka"), Json("Kafka"), Json(),
       "Um, so, like, you know, Kafka here. Uh, we talked about, like, kafka, right?"},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_prompt(c.glossary, c.attendees, c.vocabulary), c.want) << c.label;
  EXPECT_EQ(whisper_prompt(Json("Kafka"), Json()), "Uh, we talked about, like, Kafka, right?");
}

// "é" is two bytes: the limit must count code points.
std::string accents(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u00e9";
  return s;
}

TEST(WhisperPrompt, CutAtTheLimit) {
  const std::string opening = "Uh, we talked about, like, ";  // 27 code points
  // 27 + 565 + 8 = 600: whole.
  std::string whole = opening + accents(565) + ", right?";
  // In bytes this text is 27 + 1130 + 8 = 1165 long, so a limit that counted bytes would have cut
  // it.
  EXPECT_EQ(whisper_prompt(Json(accents(565)), Json()), whole);
  // 601: the cut falls on the comma of the ending itself, so the text
  // before it stays and the ending is put back.
  std::string over = opening + accents(566) + ", right?";
  // The ending is added after the cut, so the result may run past the limit, here to 601.
  EXPECT_EQ(whisper_prompt(Json(accents(566)), Json()), over);
  // 608: the limit reaches into the term, which is dropped whole.
  EXPECT_EQ(whisper_prompt(Json(accents(573)), Json()), "Uh, we talked about, like, right?");

  // Terms of 10 code points, 16 apart: term 35 ends at 597, and the limit
  // falls inside the ", um, " after it.
  Json terms = Json::array();
  // The padding keeps each term at ten characters, 4 + 5 + 1 or 4 + 4 + 2. With six for ", um, "
  // between terms, term 35 ends at 27 + 35 * 16 + 10 = 597.
  for (int i = 0; i < 60; ++i) terms.push_back("term" + std::string(i < 10 ? "00000" : "0000") + std::to_string(i));
  std::optional<std::string> cut = whisper_prompt(terms, Json());
  ASSERT_TRUE(cut);
  // The text is plain ASCII, so bytes equal code points here.
  EXPECT_EQ(cut->size(), 597 + 8u);
  // The last 30 characters show that term 36 is gone and that no dangling "um" is left before the
  // ending.
  EXPECT_EQ(cut->substr(cut->size() - 30), "000034, um, term000035, right?");
}

}  // namespace
}  // namespace velatone::accuracy
