/*
 * Checks, step by step, how a word gets its speaker. A time first takes the label of the turn at
 * or nearest to it, a voice map may then overrule that label, and last a sentence's main speaker
 * takes over short runs of other labels at its edges. Each test calls one of these steps directly
 * with turns, scores or words built by hand, so no audio is involved and the tests share no state.
 * Most are tables whose case name is printed when a case fails.
 */
#include "engine/speakers/word_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velatone::engine {
namespace {

TEST(SpeakerAt, TurnAtOrNearestToTheTime) {
  // Labels 1 and 2 overlap from 3 to 5, and a gap runs from 8 to 10 before label 3. In the gap the
  // nearer edge decides: 9.6 is 1.6 from the end at 8 but 0.4 from the start at 10, so it gets 3,
  // while 9 is 1 from both and stays with 2.
  const Turns overlapping = {{0, 5, 1}, {3, 8, 2}, {10, 12, 3}};
  struct Case {
    const char* name;
    double t;
    Turns turns;
    int label;
  } cases[] = {
      {"inside two overlapping turns: the earlier in the list", 4, overlapping, 1},
      {"exactly on a turn's end: inside it", 8, overlapping, 2},
      {"exactly on a turn's start: inside it", 10, {{0, 9.5, 1}, {10, 12, 3}}, 3},
      {"halfway between two turns: the earlier", 9, overlapping, 2},
      {"nearer to the next turn", 9.6, overlapping, 3},
      {"before every turn", -3, overlapping, 1},
      {"after every turn", 40, overlapping, 3},
      {"no turns", 4, {}, 0},
  };
  // Label 0 is the answer when there are no turns at all; with turns, a time outside them still
  // gets the nearest one's label.
  for (const Case& c : cases) EXPECT_EQ(detail::speaker_at(c.t, c.turns), c.label) << c.name;
}

// A map of labels 4 and 9 whose windows are centred at `centers` with the
// given rows of scores.
VoiceMap map(std::vector<double> centers, std::vector<std::vector<float>> rows) {
  // Scores are stored flat, one row after another: a row belongs to the centre of the same index,
  // its first value to label 4 and its second to label 9. Nothing here checks the sizes, so each
  // case must give two values for every centre.
  VoiceMap m;
  m.centers = std::move(centers);
  m.ids = {4, 9};
  for (const auto& r : rows) m.scores.insert(m.scores.end(), r.begin(), r.end());
  return m;
}

TEST(Refine, KeepsTheLabelUnlessAnotherVoiceLeadsByTheMargin) {
  // 10, 9.5 and 10.5 are exact as doubles, so the cases at half a second test the border itself
  // and not a rounding error.
  const double t = 10.0;
  // The scores of the windows near the time are averaged by column before they are compared. Here
  // the means are 0.2 and 0.5, so label 9 leads label 4 by 0.3, well past the margin of 0.1.
  const VoiceMap three = map({t - 0.5, t, t + 0.5}, {{0.2f, 0.5f}, {0.2f, 0.5f}, {0.2f, 0.5f}});
  struct Case {
    const char* name;
    int spk;
    std::optional<VoiceMap> voice;
    int label;
  } cases[] = {
      {"no map", 4, std::nullopt, 4},
      {"a label without a centroid", 7, three, 7},
      {"ahead by 0.3", 4, three, 9},
      {"its own column is the best", 9, three, 9},
      {"ahead by 0.2", 4, map({t}, {{0.5f, 0.7f}}), 9},
      {"ahead by 0.05", 4, map({t}, {{0.5f, 0.55f}}), 4},
      {"ahead by 0.1", 4, map({t}, {{0.5f, 0.6f}}), 9},
      {"ahead by just under 0.1", 4, map({t}, {{0.5f, 0.5999f}}), 4},
      {"equal best values: the first wins", 4, map({t}, {{0.5f, 0.5f}}), 4},
      {"no window centred within half a second", 4, map({t - 0.51, t + 0.51}, {{0, 1}, {0, 1}}), 4},
      {"windows centred at t - 0.5, t and t + 0.5 all count",
       4,
       map({t - 0.5, t, t + 0.5}, {{0.9f, 0}, {0, 0.9f}, {0, 0.9f}}),
       9},  // (0.3, 0.6)
      {"a window centred at t - 0.51 does not",
       4,
       map({t - 0.51, t, t + 0.5}, {{0.9f, 0}, {0.4f, 0.5f}, {0.5f, 0.55f}}),
       4},  // (0.45, 0.525): lead 0.075
      {"rows of zeros count like any other",
       4,
       map({t - 0.5, t, t + 0.5}, {{0, 0}, {0, 0}, {0.5f, 0.75f}}),
       4},  // lead 0.25 / 3
      {"no windows at all", 4, map({}, {}), 4},
  };
  // A lead equal to the margin is enough to change the label. A label that has no column in the
  // map, such as 7, comes back unchanged even though the map has a clear best voice.
  for (const Case& c : cases) EXPECT_EQ(detail::refine(t, c.spk, c.voice), c.label) << c.name;
}

// Words of 0.3 s each with 0.1 s between them, texts as given.
Json words(const std::vector<std::string>& texts) {
  Json out = Json::array();
  double t = 0;
  for (const std::string& text : texts) {
    out.push_back({{"word", text}, {"start", t}, {"end", t + 0.3}});
    // The next word starts 0.1 s after this one ends, well below the 0.8 s pause that ends a
    // sentence, so in these lists only the texts split sentences.
    t += 0.4;
  }
  return out;
}

TEST(SnapToSentences, EdgeRunsTakeTheSentencesMainSpeaker) {
  const Json five = words({" one", " two", " three", " four", " five."});
  const Json seven = words({" a", " b", " c", " d", " e", " f", " g."});
  struct Case {
    const char* name;
    Json words;
    // An edge run reaches from the sentence's end to the first word of its main speaker, whatever
    // labels it mixes. In 2 3 4 1 1 1 3 2 the main speaker is 1: the three words before it are too
    // many to change, the two after it become 1.
    std::vector<int> labels, expected;
  } cases[] = {
      {"a one-word lead", five, {1, 2, 2, 2, 2}, {2, 2, 2, 2, 2}},
      {"one-word runs at both ends", five, {2, 1, 1, 1, 3}, {1, 1, 1, 1, 1}},
      {"a change in the middle stays", seven, {1, 1, 2, 2, 1, 1, 1}, {1, 1, 2, 2, 1, 1, 1}},
      {"a leading run of three stays, a trailing run of two changes",
       words({" a", " b", " c", " d", " e", " f", " g", " h."}),
       {2, 3, 4, 1, 1, 1, 3, 2},
       {2, 3, 4, 1, 1, 1, 1, 1}},
      {"a run of several labels changes as a whole", five, {3, 2, 1, 1, 1}, {1, 1, 1, 1, 1}},
      {"one label: nothing to do", five, {5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}},
      {"equal summed time: the one heard first", words({" a", " b", " c", " d."}), {7, 8, 8, 7}, {7, 8, 8, 7}},
      {"sentences are treated apart",
       words({" a", " b", " c.", " d", " e", " f?"}),
       {1, 2, 2, 3, 3, 2},
       {2, 2, 2, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    const std::vector<int> input = c.labels;
    // No edge is passed, so these cases also fix the default: runs of up to two words change.
    EXPECT_EQ(detail::snap_to_sentences(c.words, c.labels), c.expected) << c.name;
    // The result is a new list; the caller's labels must stay as they were.
    EXPECT_EQ(c.labels, input) << c.name;
  }
  // Time decides, not the number of words: one long word outweighs two.
  Json timed = {{{"word", " a"}, {"start", 0.0}, {"end", 2.0}},
                {{"word", " b"}, {"start", 2.0}, {"end", 2.3}},
                {{"word", " c"}, {"start", 2.3}, {"end", 2.6}}};
  // Label 2 has 2.0 s against 0.6 s for label 1, so the two trailing words change although they
  // are the majority.
  EXPECT_EQ(detail::snap_to_sentences(timed, {2, 1, 1}), (std::vector<int>{2, 2, 2}));
  // edge 0 changes nothing; a larger edge takes longer runs.
  EXPECT_EQ(detail::snap_to_sentences(seven, {2, 3, 2, 1, 1, 3, 2}, 0), (std::vector<int>{2, 3, 2, 1, 1, 3, 2}));
  // Label 1 leads with four words to three, and the leading run 2 3 2 is exactly as long as the
  // edge, so it changes too. With the default edge it would stay.
  EXPECT_EQ(detail::snap_to_sentences(seven, {2, 3, 2, 1, 1, 1, 1}, 3), (std::vector<int>{1, 1, 1, 1, 1, 1, 1}));
}

TEST(SnapToSentences, WhereSentencesEnd) {
  // Labels 1, 2 over two words: when the first word ends a sentence both
  // keep their labels; otherwise they form one sentence of equal halves and
  // the second word takes the first one's label.
  struct Case {
    const char* name;
    std::string text;
    // Starts of 1.8 and 1.79 put the pause on the 0.8 s limit and just under it. A start of 1.1
    // leaves the decision to the text.
    double next_start;  // the first word ends at 1.0
    bool ends;
  } cases[] = {
      {"a full stop with white space around", " ok. ", 1.1, true},
      {"a question mark", " why?", 1.1, true},
      {"an exclamation mark", " no!", 1.1, true},
      {"a full stop before a closing quotation mark", " ok.\"", 1.1, false},
      {"an ellipsis character", " well\u2026", 1.1, false},
      {"three full stops", " well...", 1.1, true},
      {"a no-break space after the full stop is white space", " ok.\u00a0", 1.1, true},
      {"a comma", " so,", 1.1, false},
      {"a pause of exactly 0.8 s", " so", 1.8, true},
      {"a pause of 0.79 s", " so", 1.79, false},
  };
  for (const Case& c : cases) {
    Json w = {{{"word", c.text}, {"start", 0.7}, {"end", 1.0}},
              {{"word", " next"}, {"start", c.next_start}, {"end", c.next_start + 0.3}}};
    // A word alone in its sentence is that sentence's main speaker, which is why both labels
    // survive a split.
    EXPECT_EQ(detail::snap_to_sentences(w, {1, 2}), (c.ends ? std::vector<int>{1, 2} : std::vector<int>{1, 1}))
        << c.name;
  }
}

TEST(SnapToSentences, EmptyAndMalformedInput) {
  // No words and no labels is valid input. An object in place of the array is refused even when it
  // is empty, and so is a label count that differs from the word count.
  EXPECT_TRUE(detail::snap_to_sentences(Json::array(), {}).empty());
  EXPECT_THROW(detail::snap_to_sentences(words({" a", " b"}), {1}), std::invalid_argument);
  EXPECT_THROW(detail::snap_to_sentences(Json::object(), {}), std::invalid_argument);
  // A word without its end time has no duration to weigh, so the call must throw rather than guess
  // one.
  Json no_end = {{{"word", " a"}, {"start", 0.0}}, {{"word", " b"}, {"start", 1.0}, {"end", 1.2}}};
  EXPECT_THROW(detail::snap_to_sentences(no_end, {1, 2}), std::invalid_argument);
  Json no_text = {{{"start", 0.0}, {"end", 0.5}}, {{"word", " b"}, {"start", 1.0}, {"end", 1.2}}};
  EXPECT_THROW(detail::snap_to_sentences(no_text, {1, 2}), std::invalid_argument);
}

}  // namespace
}  // namespace velatone::engine
