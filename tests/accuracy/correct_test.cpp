/*
 * Pins down how a term list is built from a glossary and attendee names, how misheard words in a
 * text are replaced by those terms, and how that is applied to transcript segments. The tests
 * follow that order, each stage using the one before. Tables carry a label per row, which is
 * printed on failure to tell the rows apart. The segment tests also fix what has already been
 * changed when a bad line throws.
 */
#include "accuracy/correct.h"

#include <gtest/gtest.h>

namespace velatone::accuracy {
namespace {

TEST(TermList, GlossaryThenNamesThenNameWords) {
  struct Case {
    const char* label;
    Json glossary, attendees;
    TermList want;
  } cases[] = {
      {"nothing", Json(), Json(""), {}},
      {"empty lists", Json::array(), Json::array(), {}},
      {"one-word name adds only itself", Json("Kafka"), Json("Ann"), {"Kafka", "Ann"}},
      {"every word of three", Json(""), Json("Mary Ann O'Neil"), {"Mary Ann O'Neil", "Mary", "Ann", "O'Neil"}},
      {"short letter keys left out", Json(""), Json("Al Xu Smith, Zo\u00eb Li"), {"Al Xu Smith", "Zo\u00eb Li", "Smith"}},
      {"glossary term keeps its place", Json("smith"), Json("Ann Smith"), {"smith", "Ann Smith", "Ann"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::term_list(c.glossary, c.attendees), c.want) << c.label;
}

TEST(TermList, GlossaryIsReadFirst) {
  // Both values are refused; the error is the glossary's.
  try {
    detail::term_list(Json(3), Json(true));
    FAIL() << "no error";
  } catch (const TypeError& e) {
    // The glossary is the number 3 and the attendees are a boolean, so the word "number" in the
    // message shows which of the two was refused.
    EXPECT_NE(std::string(e.what()).find("number"), std::string::npos) << e.what();
  }
}

// Each row gives the terms, the input, the expected text and the expected changes, which hold the
// words as they stood without surrounding punctuation. Rows where text and want are equal and
// changes is empty assert that nothing is touched. "brindon" is one letter away from both Brandon
// and Brendon, so neither is chosen, while Brandon alone is. "symposium" stays because it already
// has the letters of "Sym Po Sium", though it is also one letter from "Simposium".
TEST(CorrectText, Table) {
  struct Case {
    const char* label;
    TermList terms;
    const char* text;
    const char* want;
    std::vector<Change> changes;
  } cases[] = {
      {"multi-word window to one-word term", {"DataLake"}, "see data lake.", "see DataLake.", {{"data lake", "DataLake"}}},
      {"letter case of a two-word term", {"New York"}, "we met in new york today", "we met in New York today",
       {{"new york", "New York"}}},
      {"letter case of one word is left", {"Kafka"}, "we use kafka daily", "we use kafka daily", {}},
      {"lower-case term is never forced", {"kafka stream"}, "Kafka Stream rocks", "Kafka Stream rocks", {}},
      {"misspelt word", {"Kubernetes"}, "deploy on kubernetis today", "deploy on Kubernetes today",
       {{"kubernetis", "Kubernetes"}}},
      {"punctuation stays around the term", {"Kubernetes"}, "(kubernetis), then", "(Kubernetes), then",
       {{"kubernetis", "Kubernetes"}}},
      {"no window across a comma", {"DataLake"}, "we need data, lake house", "we need data, lake house", {}},
      {"already right", {"Kubernetes"}, "Kubernetes is fine", "Kubernetes is fine", {}},
      {"equal scores of two terms", {"Brandon", "Brendon"}, "ask brindon now", "ask brindon now", {}},
      {"one of the two alone", {"Brandon"}, "ask brindon now", "ask Brandon now", {{"brindon", "Brandon"}}},
      // 0.9375 against 0.909...: within 0.03 of each other.
      {"near tie", {"Interoperabiliti", "Interoperabilitie"}, "the interoperability", "the interoperability", {}},
      {"clear winner", {"Interoperabiliti"}, "the interoperability", "the Interoperabiliti",
       {{"interoperability", "Interoperabiliti"}}},
      {"a tighter window is the mishearing", {"Kubernetes"}, "run kubernetis es", "run Kubernetes es",
       {{"kubernetis", "Kubernetes"}}},
      {"letters of another term", {"Simposium", "Sym Po Sium"}, "a symposium", "a symposium", {}},
      {"higher score wins an overlap", {"DataLake", "Lakehouse"}, "dota lake house", "dota Lakehouse",
       {{"lake house", "Lakehouse"}}},
      {"earlier wins an equal overlap", {"DataLake", "Lakehouse"}, "data lake house", "DataLake house",
       {{"data lake", "DataLake"}}},
      {"larger window wins an equal overlap", {"Tahoe Park", "Lake Tahoe Park"}, "we hiked lake tahoe park",
       "we hiked Lake Tahoe Park", {{"lake tahoe park", "Lake Tahoe Park"}}},
      {"several in text order", {"Kubernetes", "DataLake"}, "kubernetis and data lake.",
       "Kubernetes and DataLake.", {{"kubernetis", "Kubernetes"}, {"data lake", "DataLake"}}},
      {"accented term", {"Zo\u00eb Martin"}, "zoe martin said", "Zo\u00eb Martin said", {{"zoe martin", "Zo\u00eb Martin"}}},
      {"positions after accents", {"Kubernetes"}, "Jos\u00e9 s\u00e1id \u00abkubernetis\u00bb.",
       "Jos\u00e9 s\u00e1id \u00abKubernetes\u00bb.", {{"kubernetis", "Kubernetes"}}},
      {"lone dash before a right term", {"DataLake"}, "see \u2014 DataLake now", "see \u2014 DataLake now", {}},
      {"lone dash after the words", {"Data Lake"}, "see data lake \u2014 now", "see Data Lake \u2014 now",
       {{"data lake", "Data Lake"}}},
      {"empty line", {"Kubernetes"}, "", "", {}},
      {"white space only", {"Kubernetes"}, " \t ", " \t ", {}},
      {"no terms", {}, "kubernetis", "kubernetis", {}},
  };
  // Where two terms claim the same word, the expected winner depends on the match. In "dota lake
  // house", "lake house" fits Lakehouse exactly and "dota lake" is a letter off DataLake, so
  // Lakehouse wins. In "data lake house" both fit exactly and the earlier one wins. In "kubernetis
  // es" the two words joined contain every letter of Kubernetes in order, yet only the first word
  // may be replaced.
  for (const auto& c : cases) {
    Corrected got = correct_text(c.text, c.terms);
    EXPECT_EQ(got.text, c.want) << c.label;
    EXPECT_EQ(got.changes, c.changes) << c.label;
  }
}

TEST(CorrectText, LongPunctuationRunsInsideAToken) {
  // One token starts with 20000 dashes and the other has them between two letters. Both must come
  // back unchanged, and the misspelt word after them must still be corrected.
  for (std::string token : {std::string(20000, '-') + "x", "a" + std::string(20000, '-') + "b"}) {
    std::string text = "see " + token + " kubernetis";
    EXPECT_EQ(correct_text(text, {"Kubernetes"}).text, "see " + token + " Kubernetes");
  }
}

// Builds a segment that ends one second after it starts, so a start of 3.25 gives an end of 4.25.
Json line(double start, const char* speaker, const char* text) {
  return Json::object({{"start", start}, {"end", start + 1.0}, {"speaker", speaker}, {"text", text}});
}

TEST(CorrectSegments, ChangesLinesInPlaceAndReportsEach) {
  Json segments = Json::array({line(0.0, "S0", "kubernetis and data lake."), line(1.5, "S1", "  nothing  here"),
                               line(3.25, "S1", "ask ann smyth")});
  // The glossary is one string split at the semicolon, while the names come as an array. The first
  // line yields two records with the same start and speaker, in text order; the second yields
  // none.
  Json records = correct_segments(segments, Json("Kubernetes; DataLake"), Json::array({"Ann Smith"}));
  EXPECT_EQ(segments[0]["text"], "Kubernetes and DataLake.");
  // The doubled and leading spaces must survive, so a line without a match is not rebuilt from its
  // words.
  EXPECT_EQ(segments[1]["text"], "  nothing  here");
  EXPECT_EQ(segments[2]["text"], "ask Ann Smith");
  EXPECT_EQ(segments[2]["end"], 4.25);
  Json want = Json::array({
      {{"start", 0.0}, {"speaker", "S0"}, {"from", "kubernetis"}, {"to", "Kubernetes"}},
      {{"start", 0.0}, {"speaker", "S0"}, {"from", "data lake"}, {"to", "DataLake"}},
      {{"start", 3.25}, {"speaker", "S1"}, {"from", "ann smyth"}, {"to", "Ann Smith"}},
  });
  EXPECT_EQ(records, want);
  // Compared as text as well, since the order of keys shows in the written form.
  EXPECT_EQ(json_file_text(records[0]), json_file_text(want[0]));  // key order
}

TEST(CorrectSegments, NoTermsReadsNoLine) {
  // The first element has no text and the second is not an object. With no terms the call still
  // returns an empty array, so neither is looked at.
  Json segments = Json::array({Json::object({{"speaker", "S0"}}), 42});
  EXPECT_EQ(correct_segments(segments, Json(), Json::array()), Json::array());
}

TEST(CorrectSegments, BadLinesFailAfterEarlierChanges) {
  Json missing_text = Json::array({line(0.0, "S0", "kubernetis"), Json::object({{"start", 1.0}})});
  EXPECT_THROW(correct_segments(missing_text, Json("Kubernetes"), Json()), KeyError);
  // The first line was corrected before the second one threw, and that change stays: a failure
  // does not roll back earlier lines.
  EXPECT_EQ(missing_text[0]["text"], "Kubernetes");

  Json no_speaker = Json::array({Json::object({{"start", 1.0}, {"text", "kubernetis"}})});
  EXPECT_THROW(correct_segments(no_speaker, Json("Kubernetes"), Json()), KeyError);
  // The new text is stored before the speaker is read for the record, so the line is changed even
  // though the call throws.
  EXPECT_EQ(no_speaker[0]["text"], "Kubernetes");

  // Without a change no record is made, so the missing start and speaker don't matter.
  Json unchanged_without_speaker = Json::array({Json::object({{"text", "all fine"}})});
  EXPECT_EQ(correct_segments(unchanged_without_speaker, Json("Kubernetes"), Json()), Json::array());

  Json not_text = Json::array({Json::object({{"text", 7}})});
  // A text that is present but not a string gives TypeError, whereas a missing one gave KeyError
  // above.
  EXPECT_THROW(correct_segments(not_text, Json("Kubernetes"), Json()), TypeError);
  EXPECT_THROW(correct_segments(not_text, Json(3), Json()), TypeError);
}

}  // namespace
}  // namespace velatone::accuracy
