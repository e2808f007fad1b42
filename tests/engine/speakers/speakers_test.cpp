/*
 * Tests the steps that turn raw speaker turns into final labels: cutting samples into windows,
 * embedding them as unit vectors, joining labels whose voices are alike, folding labels with
 * little speech, and the diarize call that chains these. Fake models stand in for the real ones: a
 * test sets the turns, progress or errors they give, and reads back the configurations and chunks
 * they were handed. The samples are tone mixes whose amplitudes become the embedding, so each
 * similarity can be worked out by hand. The fakes' records grow with every call, so tables that
 * count extractors or chunks clear them before each row.
 */
#include "engine/speakers/speakers.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/store/environment.h"
#include "support/engine_fixture.h"
#include "support/speaker_doubles.h"

namespace velatone::engine {
namespace {

using testing::add_voice;
using testing::FakeSpeakerModels;
using Amplitudes = std::vector<double>;
using Range = std::pair<long, long>;

// Tone mixes of the fake extractor and their normalised voices.
const Amplitudes A = {0.5, 0, 0, 0};            // (1, 0, 0, 0)
// Its length is 0.5, so the unit vector is (0.8, 0.6, 0, 0) and the similarity to A lands on the
// default limit itself.
const Amplitudes SIM_08 = {0.4, 0.3, 0, 0};     // exactly 0.8 against A
const Amplitudes SIM_079 = {0.79, 0.62, 0, 0};  // 0.787 against A
const Amplitudes B85 = {0.85, 0.53, 0, 0};      // 0.849 against A
// Same amplitudes as B85 with the second tone moved to the third, so B85 and C85 tie in their
// similarity to A while being less alike themselves.
const Amplitudes C85 = {0.85, 0, 0.53, 0};      // 0.849 against A, 0.720 against B85
const Amplitudes B70 = {0.70, 0.71, 0, 0};      // 0.702 against A
// Chosen so that the three pairs are close but ordered: A with B70 at 0.702, A with C70 at 0.701,
// B70 with C70 at 0.699. Changing a digit can change which pair joins first.
const Amplitudes C70 = {0.70, 0.29, 0.65, 0};   // 0.701 against A, 0.699 against B70
// Below 0.6, the similarity under which even a speaker cap joins nothing.
const Amplitudes B55 = {0.55, 0.835, 0, 0};     // 0.55 against A
const Amplitudes SIM_06 = {0.3, 0.4, 0, 0};     // exactly 0.6 against A
const Amplitudes D = {0, 0, 0, 0.5};            // orthogonal to all above
// Orthogonal to A, the B mixes and D, but not to C85 and C70, which share its third tone.
const Amplitudes E = {0, 0, 0.5, 0};

// Samples in which every turn speaks with its label's tone mix.
std::vector<float> speech(const Turns& turns, const std::map<int, Amplitudes>& voices) {
  // A label without an entry in voices makes at() throw, so a slip in a table fails the test
  // instead of leaving silence.
  std::vector<float> samples;
  for (const Turn& t : turns) add_voice(samples, t.start, t.end, voices.at(t.label));
  return samples;
}

std::vector<int> labels_of(const Turns& turns) {
  std::vector<int> out;
  for (const Turn& t : turns) out.push_back(t.label);
  return out;
}

// The casts truncate, the same rounding the slice test expects of the code, so window limits can
// be compared as whole sample indices.
Range seconds(double from, double to) { return {static_cast<long>(from * SR), static_cast<long>(to * SR)}; }

// GoogleTest builds a new fixture object for each test, so errors, turns and records set on the
// fake models last for one test but do carry over between the rows of a table.
class Speakers : public testing::EngineTest {
 protected:
  FakeSpeakerModels models;
};

// A zero vector has no direction and must come back as zeros rather than as a division by zero.
// The weighted mean divides by the sum of the weights, (3, 1) / 4 = (0.75, 0.25), and is not
// brought to unit length.
TEST(VoiceArithmetic, UnitDotAndSlice) {
  EXPECT_EQ(detail::unit({3, 4}), (Voice{0.6, 0.8}));
  EXPECT_EQ(detail::unit({0, 0, 0}), (Voice{0, 0, 0}));
  EXPECT_DOUBLE_EQ(detail::dot({0.6, 0.8}, {1, 0}), 0.6);
  EXPECT_THROW(detail::dot({1, 0}, {1}), std::invalid_argument);
  EXPECT_EQ(detail::weighted_mean({{1, 0}, {0, 1}}, {3, 1}), (Voice{0.75, 0.25}));

  std::vector<float> samples(3 * SR);
  struct Case {
    double from, to;
    Range expected;
  } cases[] = {
      {0.0, 1.0, {0, SR}},
      {0.99999, 1.5, {15999, 24000}},  // indices are truncated
      {2.5, 9.0, {40000, 48000}},      // cut at the end of the samples
      {4.0, 5.0, {48000, 48000}},      // past the end: empty
      {-1.0, 0.5, {0, 8000}},
      {1.0, 0.5, {16000, 16000}},
  };
  for (const Case& c : cases) {
    std::span<const float> s = detail::slice(samples, c.from, c.to);
    // An empty slice has no dependable data pointer, so its start is taken from the expectation
    // and only its size of zero is really compared.
    long start = s.empty() ? c.expected.first : static_cast<long>(s.data() - samples.data());
    EXPECT_EQ(Range(start, start + static_cast<long>(s.size())), c.expected) << c.from << " " << c.to;
  }
}

// Silence gives a zero vector and must stay one, so that it matches no voice. Two chunks but one
// configuration show that the extractor is built once and used again.
TEST_F(Speakers, EmbedderNormalisesTheModelsVector) {
  std::vector<float> samples;
  add_voice(samples, 0, 1, SIM_08);
  VoiceFunction emb = detail::embedder();
  EXPECT_EQ(emb(samples), (Voice{0.8, 0.6, 0, 0}));

  std::vector<float> silence(SR, 0.0f);
  EXPECT_EQ(emb(silence), (Voice{0, 0, 0, 0}));

  ASSERT_EQ(models.extractor_configs.size(), 1u);
  EXPECT_EQ(models.extractor_configs[0].model, env().emb_model);
  EXPECT_EQ(models.extractor_configs[0].num_threads, 4);
}

// The second function is called first, so the recorded extractor numbers, which follow the order
// of creation, come out as 1 then 0. A shared extractor would give the same number twice.
TEST_F(Speakers, EachEmbedderHasItsOwnExtractor) {
  std::vector<float> samples(SR, 0.0f);
  VoiceFunction first = detail::embedder();
  VoiceFunction second = detail::embedder();
  second(samples);
  first(samples);
  ASSERT_EQ(models.extractor_configs.size(), 2u);
  ASSERT_EQ(models.chunks.size(), 2u);
  EXPECT_EQ(models.chunks[0].extractor, 1);
  EXPECT_EQ(models.chunks[1].extractor, 0);
}

// The error comes when the embedder is made, before any audio is passed to it.
TEST_F(Speakers, EmbedderPassesOnAModelFailure) {
  models.extractor_error = "no model";
  EXPECT_THROW(detail::embedder(), SpeakerModelError);
}

// Without a cap, pairs join from a similarity of 0.8 upwards, or from min_similarity when given.
// With a cap, joining goes on down to 0.6 while more voiced labels remain than the cap allows. A
// joined voice is the mean weighted by speech: 10 s of A with 30 s of B85 is 0.775 like C85, which
// stays apart, while 30 s of A with 10 s of B85 is 0.841 like it, and C85 joins.
TEST_F(Speakers, MergeSimilarJoinsMatchingVoices) {
  struct Case {
    const char* name;
    Turns turns;
    std::map<int, Amplitudes> voices;
    std::optional<double> min_similarity;
    std::optional<int> max_speakers;
    // One label per turn, in turn order. A label may move more than once: in the row on joins that
    // follow joins, 3 joins 1 at similarity 1, then 1 joins 0 at 0.849, so the turn of 3 must end
    // up as 0.
    std::vector<int> expected;
  } cases[] = {
      {"same voice joins into the label with more speech", {{0, 10, 0}, {10, 30, 1}}, {{0, A}, {1, A}}, {}, {},
       {1, 1}},
      {"different voices stay apart", {{0, 10, 0}, {10, 20, 1}}, {{0, A}, {1, D}}, {}, {}, {0, 1}},
      {"equal speech: the earlier label survives", {{0, 10, 1}, {10, 20, 0}}, {{0, A}, {1, A}}, {}, {}, {1, 1}},
      {"similarity of exactly 0.8 joins", {{0, 10, 0}, {10, 15, 1}}, {{0, A}, {1, SIM_08}}, {}, {}, {0, 0}},
      {"just under 0.8 stays", {{0, 10, 0}, {10, 15, 1}}, {{0, A}, {1, SIM_079}}, {}, {}, {0, 1}},
      {"a lower min_similarity joins", {{0, 10, 0}, {10, 15, 1}}, {{0, A}, {1, SIM_079}}, 0.75, {}, {0, 0}},
      {"too little audio: no voice, own label", {{0, 10, 0}, {10, 10.4, 1}}, {{0, A}, {1, A}}, {}, {}, {0, 1}},
      {"short turns joined give a voice",
       {{0, 10, 0}, {10, 10.4, 1}, {11, 11.4, 1}},
       {{0, A}, {1, A}},
       {},
       {},
       {0, 0, 0}},
      {"joins follow earlier joins",
       {{0, 30, 0}, {30, 40, 1}, {40, 45, 3}},
       {{0, A}, {1, B85}, {3, B85}},
       {},
       {},
       {0, 0, 0}},
      {"joined voice weighted by speech: the third stays",
       {{0, 10, 0}, {10, 40, 1}, {40, 60, 2}},
       {{0, A}, {1, B85}, {2, C85}},
       {},
       {},
       {1, 1, 2}},
      {"joined voice weighted by speech: the third joins",
       {{0, 30, 0}, {30, 40, 1}, {40, 60, 2}},
       {{0, A}, {1, B85}, {2, C85}},
       {},
       {},
       {0, 0, 0}},
      {"no cap: 0.7 stays", {{0, 20, 0}, {20, 30, 1}, {30, 40, 2}}, {{0, A}, {1, B70}, {2, C70}}, {}, {},
       {0, 1, 2}},
      {"cap 2 with three voices joins the best pair at 0.7, then stops",
       {{0, 20, 0}, {20, 30, 1}, {30, 40, 2}},
       {{0, A}, {1, B70}, {2, C70}},
       {},
       2,
       {0, 0, 2}},
      {"cap 0 is no cap", {{0, 20, 0}, {20, 30, 1}, {30, 40, 2}}, {{0, A}, {1, B70}, {2, C70}}, {}, 0, {0, 1, 2}},
      {"cap: exactly the floor joins", {{0, 20, 0}, {20, 30, 1}, {30, 40, 2}}, {{0, A}, {1, SIM_06}, {2, D}}, {},
       2, {0, 0, 2}},
      {"cap: nothing below the floor", {{0, 20, 0}, {20, 30, 1}, {30, 40, 2}}, {{0, A}, {1, B55}, {2, D}}, {}, 2,
       {0, 1, 2}},
      {"cap counts voiced labels only",
       {{0, 20, 0}, {20, 30, 1}, {30, 30.3, 2}},
       {{0, A}, {1, B70}, {2, D}},
       {},
       2,
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<float> samples = speech(c.turns, c.voices);
    Turns out = detail::merge_similar(c.turns, samples, c.min_similarity, c.max_speakers);
    EXPECT_EQ(labels_of(out), c.expected) << c.name;
    // Merging may change labels only. The size is asserted because the loop below indexes both
    // lists.
    ASSERT_EQ(out.size(), c.turns.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].start, c.turns[i].start) << c.name;
      EXPECT_EQ(out[i].end, c.turns[i].end) << c.name;
    }
  }
}

// With no pair to compare the turns come back as they are, and the cost of loading a model is
// avoided.
TEST_F(Speakers, MergeSimilarWithFewerThanTwoLabelsBuildsNoExtractor) {
  const Turns cases[] = {{}, {{0, 5, 3}, {6, 9, 3}}};
  for (const Turns& turns : cases) {
    std::vector<float> samples(10 * SR, 0.0f);
    EXPECT_EQ(detail::merge_similar(turns, samples), turns);
  }
  EXPECT_TRUE(models.extractor_configs.empty());
}

// First means first in the turn list, not the lowest number: in the second half label 2 speaks
// before label 1, so 0 and 2 join. The joined label is the one with 30 s of speech, not the one
// that came first.
TEST_F(Speakers, MergeSimilarTiePicksTheFirstPair) {
  // 0–1 and 0–2 are equally similar; 0–1 comes first and 2 then compares
  // with the joined voice of 0 and 1 (0.775).
  Turns turns = {{0, 10, 0}, {10, 40, 1}, {40, 60, 2}};
  std::vector<float> samples = speech(turns, {{0, A}, {1, B85}, {2, C85}});
  EXPECT_EQ(labels_of(detail::merge_similar(turns, samples)), (std::vector<int>{1, 1, 2}));
  turns = {{0, 10, 0}, {10, 40, 2}, {40, 60, 1}};
  samples = speech(turns, {{0, A}, {2, B85}, {1, C85}});
  EXPECT_EQ(labels_of(detail::merge_similar(turns, samples)), (std::vector<int>{2, 2, 1}));
}

// A label's turns are taken longest first and cut into windows of 10 s, with a rest under 1 s
// dropped. Before each turn the seconds already taken are tested against 90, and a turn once begun
// is used whole: 80 s is under 90, so the 60-s turn is taken too, and at 140 s the 30-s turn is
// not.
TEST_F(Speakers, MergeSimilarVoiceWindows) {
  struct Case {
    const char* name;
    Turns turns;  // label 0's windows are checked; label 1 closes the list
    std::vector<Range> windows;
  } cases[] = {
      {"25 s: 10, 10 and 5", {{0, 25, 0}, {25, 35, 1}}, {seconds(0, 10), seconds(10, 20), seconds(20, 25)}},
      {"20.5 s: the 0.5-s rest is dropped", {{0, 20.5, 0}, {21, 31, 1}}, {seconds(0, 10), seconds(10, 20)}},
      {"11 s: a last window of 1.0 s is kept", {{0, 11, 0}, {11, 21, 1}}, {seconds(0, 10), seconds(10, 11)}},
      {"longest turn first, equal turns in list order",
       {{0, 5, 0}, {5, 10, 0}, {10, 22, 0}, {22, 32, 1}},
       {seconds(10, 20), seconds(20, 22), seconds(0, 5), seconds(5, 10)}},
      {"a turn of exactly 1 s gives a window", {{0, 1, 0}, {1, 11, 1}}, {seconds(0, 1)}},
      {"after exactly 90 s no further turn",
       {{0, 45, 0}, {45, 90, 0}, {90, 100, 0}, {100, 110, 1}},
       {seconds(0, 10), seconds(10, 20), seconds(20, 30), seconds(30, 40), seconds(40, 45), seconds(45, 55),
        seconds(55, 65), seconds(65, 75), seconds(75, 85), seconds(85, 90)}},
      {"a turn under 1 s ends the selection",
       {{0, 0.9, 0}, {1, 4, 0}, {4, 4.95, 0}, {5, 15, 1}},
       {seconds(1, 4)}},
      {"80 and 60 s taken, 30 s not",
       {{0, 80, 0}, {80, 140, 0}, {140, 170, 0}, {170, 180, 1}},
       {seconds(0, 10), seconds(10, 20), seconds(20, 30), seconds(30, 40), seconds(40, 50), seconds(50, 60),
        seconds(60, 70), seconds(70, 80), seconds(80, 90), seconds(90, 100), seconds(100, 110),
        seconds(110, 120), seconds(120, 130), seconds(130, 140)}},
      // Eight turns of 10.875 s give 80 s of windows but count 87 s; the
      // 5-s turn then carries the count past 90 and the 3-s turn is left.
      {"the whole turn counts, not its windows", [] {
         Turns t;
         // 10.875 has an exact binary form, so the eight turns are equally long to the last bit
         // and keep their list order. Each leaves a rest of 0.875 s, which gives no window.
         for (int k = 0; k < 8; ++k) t.push_back({11.0 * k, 11.0 * k + 10.875, 0});
         t.insert(t.end(), {{88, 93, 0}, {94, 97, 0}, {97, 107, 1}});
         return t;
       }(),
       [] {
         std::vector<Range> w;
         for (int k = 0; k < 8; ++k) w.push_back(seconds(11.0 * k, 11.0 * k + 10));
         w.push_back(seconds(88, 93));
         return w;
       }()},
  };
  for (const Case& c : cases) {
    models.chunks.clear();
    // Silence is enough here, since only the position of each chunk matters. Zero voices have
    // similarity 0, so no label joins another.
    std::vector<float> samples(static_cast<size_t>(c.turns.back().end * SR), 0.0f);
    detail::merge_similar(c.turns, samples);
    std::vector<Range> ranges = models.chunk_ranges(samples);
    // Should fewer chunks come than expected, this fills up with empty ranges and the comparison
    // fails without reading past the end. The count below catches any extra ones.
    ranges.resize(c.windows.size());  // label 1's window follows
    EXPECT_EQ(ranges, c.windows) << c.name;
    EXPECT_EQ(models.chunks.size(), c.windows.size() + 1) << c.name;
  }
}

TEST_F(Speakers, MergeSimilarWeighsWindowsByLength) {
  // Label 0 speaks 10 s like label 1 and then 1 s unlike it, in one turn:
  // weighted 10:1 its voice stays close to label 1's (0.995) and label 1
  // joins it; an even mean of the two windows would give 0.707 and keep
  // them apart.
  Turns turns = {{0, 11, 0}, {11, 21, 1}};
  std::vector<float> samples;
  add_voice(samples, 0, 10, A);
  add_voice(samples, 10, 11, D);
  add_voice(samples, 11, 21, A);
  EXPECT_EQ(labels_of(detail::merge_similar(turns, samples)), (std::vector<int>{0, 0}));
}

// When no turn reaches 1 s, the label's short turns are put together into one chunk: 0.4, 0.5 and
// 0.1 s make 16000 samples. Its start is given as -1 because the joined chunk is a buffer of its
// own and not a part of the samples.
TEST_F(Speakers, MergeSimilarFallbackJoinsAllShortTurns) {
  Turns turns = {{0, 10, 0}, {10, 10.4, 1}, {11, 11.5, 1}, {12, 12.1, 1}};
  std::vector<float> samples = speech(turns, {{0, A}, {1, A}});
  detail::merge_similar(turns, samples);
  std::vector<Range> ranges = models.chunk_ranges(samples);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], Range(-1, 6400 + 8000 + 1600));
}

TEST_F(Speakers, MergeSimilarPassesOnAVoiceFailure) {
  models.extractor_error = "model broken";
  Turns turns = {{0, 10, 0}, {10, 20, 1}};
  std::vector<float> samples(20 * SR, 0.0f);
  EXPECT_THROW(detail::merge_similar(turns, samples), SpeakerModelError);
}

// A label is main if it reaches either limit, the share of all speech or the seconds; the top
// talker is main regardless. Turns of the other labels each go to the main turn nearest their
// midpoint, the earlier one on a tie: the turn from 50 to 51 has its midpoint at 50.5, which is
// 2.5 s from both 48 and 53.
TEST(MergeMinor, FoldsLabelsWithLittleSpeech) {
  auto twelve = [] {
    Turns t;
    // Twelve labels with 10 s each have 8.3 % of the speech apiece, short of both limits. They are
    // numbered downwards so that the first talker, who wins the tie, is label 11 and not the
    // lowest number.
    for (int i = 0; i < 12; ++i) t.push_back({i * 10.0, i * 10.0 + 10, 11 - i});
    return t;
  };
  struct Case {
    const char* name;
    Turns turns;
    std::vector<int> expected;
    // The loop always passes these on, so the function's own defaults are used only in the two
    // calls after it.
    double min_share = 0.1, min_seconds = 20;
  } cases[] = {
      {"300 s and 5 s: the small label folds",
       {{0, 100, 0}, {100, 103, 1}, {103, 303, 0}, {303, 305, 1}},
       {0, 0, 0, 0}},
      {"15 s each: both main", {{0, 15, 0}, {15, 30, 1}}, {0, 1}},
      {"exactly 20 s is main", {{0, 300, 0}, {300, 320, 1}}, {0, 1}},
      {"exactly 10 % is main", {{0, 90, 0}, {90, 100, 1}}, {0, 1}},
      {"nobody reaches a limit: only the top talker stays", twelve(), std::vector<int>(12, 11)},
      {"top talker tie: the first wins", {{0, 5, 2}, {5, 10, 1}, {10, 11, 3}}, {2, 2, 2}, 0.5, 100},
      {"halfway between two main turns: the earlier",
       {{0, 48, 0}, {50, 51, 2}, {53, 100, 1}},
       {0, 0, 1}},
      {"midpoint inside a main turn wins over near edges",
       {{0, 30, 0}, {30, 60, 1}, {55, 64, 2}, {60.5, 90, 0}},
       {0, 1, 1, 0}},
      {"overlapping main turns: the earlier",
       {{0, 30, 0}, {20, 50, 1}, {25, 26, 2}},
       {0, 1, 0}},
      {"a minor turn before any main turn", {{0, 1, 2}, {5, 40, 0}, {40, 80, 1}}, {0, 0, 1}},
      {"limits are arguments", {{0, 15, 0}, {15, 30, 1}}, {0, 0}, 0.6, 100},
  };
  for (const Case& c : cases) {
    Turns out = detail::merge_minor(c.turns, c.min_share, c.min_seconds);
    EXPECT_EQ(labels_of(out), c.expected) << c.name;
    ASSERT_EQ(out.size(), c.turns.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(out[i].start == c.turns[i].start && out[i].end == c.turns[i].end) << c.name << " " << i;
  }
  EXPECT_EQ(detail::merge_minor({}), Turns{});
  // A label that is alone keeps its turns, though 2 s is far below the limit in seconds.
  EXPECT_EQ(detail::merge_minor({{0, 1, 4}, {2, 3, 4}}), (Turns{{0, 1, 4}, {2, 3, 4}}));
}

// Only a positive count fixes the number of clusters. No count, zero and any negative count all
// become -1.
TEST_F(Speakers, DiarizeConfiguresTheDiarizer) {
  struct Case {
    std::optional<int> num_speakers;
    double threshold;
    int clusters;
  } cases[] = {{std::nullopt, 0.8, -1}, {0, 0.6, -1}, {-1, 0.8, -1}, {-7, 0.7, -1}, {2, 0.9, 2}, {5, 0.8, 5}};
  std::vector<float> samples(SR, 0.0f);
  for (const Case& c : cases) {
    models.diarizer_configs.clear();
    diarize(samples, c.num_speakers, c.threshold);
    ASSERT_EQ(models.diarizer_configs.size(), 1u);
    const DiarizerConfig& cfg = models.diarizer_configs[0];
    EXPECT_EQ(cfg.num_clusters, c.clusters);
    // The configuration holds a float, and 0.8 as a float differs from 0.8 as a double, so the
    // expectation needs the same conversion.
    EXPECT_EQ(cfg.threshold, static_cast<float>(c.threshold));
    EXPECT_EQ(cfg.segmentation_model, env().seg_model);
    EXPECT_EQ(cfg.embedding_model, env().emb_model);
    EXPECT_EQ(cfg.segmentation_threads, 4);
    EXPECT_EQ(cfg.embedding_threads, 4);
    EXPECT_EQ(cfg.min_duration_on, 0.3f);
    EXPECT_EQ(cfg.min_duration_off, 0.5f);
  }
}

// The ghost has 3 of 80 s and is folded. Its midpoint, 61.5, is 1.5 s from the turn ending at 60
// and from the one starting at 63, so it goes to the earlier, whose label 2 ends up as 0. With a
// fixed count the labels stay untouched and no extractor is built, even when max_speakers is
// lower.
TEST_F(Speakers, DiarizeMergesUnlessTheSpeakerCountIsFixed) {
  // Speaker X is split into labels 0 and 2; label 5 is a 3-s ghost.
  models.turns = {{0, 20, 0}, {20, 40, 1}, {40, 60, 2}, {60, 63, 5}, {63, 80, 1}};
  std::vector<float> samples = speech(models.turns, {{0, A}, {1, D}, {2, A}, {5, E}});
  struct Case {
    std::optional<int> num_speakers, max_speakers;
    std::vector<int> expected;
    size_t extractors;
  } cases[] = {
      {std::nullopt, std::nullopt, {0, 1, 0, 0, 1}, 1},
      {0, std::nullopt, {0, 1, 0, 0, 1}, 1},
      {-2, std::nullopt, {0, 1, 0, 0, 1}, 1},
      {2, std::nullopt, {0, 1, 2, 5, 1}, 0},
      {2, 1, {0, 1, 2, 5, 1}, 0},
      {std::nullopt, 2, {0, 1, 0, 0, 1}, 1},  // two labels left: no second pass
      {std::nullopt, 0, {0, 1, 0, 0, 1}, 1},
  };
  for (const Case& c : cases) {
    models.extractor_configs.clear();
    Turns out = diarize(samples, c.num_speakers, 0.8, {}, c.max_speakers);
    EXPECT_EQ(labels_of(out), c.expected) << c.num_speakers.value_or(-1) << " " << c.max_speakers.value_or(-1);
    // Each merging pass builds one extractor, so this count tells how many passes ran without
    // looking inside diarize.
    EXPECT_EQ(models.extractor_configs.size(), c.extractors)
        << c.num_speakers.value_or(-1) << " " << c.max_speakers.value_or(-1);
  }
}

// A cap of 3 or 2 starts a second pass, but the four voices are orthogonal and nothing reaches the
// floor of 0.6. The result then keeps more speakers than the cap: it is a goal, not a guarantee.
TEST_F(Speakers, DiarizeSecondPassOnlyAboveTheAttendeeCount) {
  // Four speakers with 30 s each survive the first pass.
  models.turns = {{0, 30, 0}, {30, 60, 1}, {60, 90, 2}, {90, 120, 3}};
  std::vector<float> samples = speech(models.turns, {{0, A}, {1, {0, 0.5, 0, 0}}, {2, E}, {3, D}});
  struct Case {
    std::optional<int> max_speakers;
    size_t extractors;
  } cases[] = {{std::nullopt, 1}, {0, 1}, {4, 1}, {5, 1}, {3, 2}, {2, 2}};
  for (const Case& c : cases) {
    models.extractor_configs.clear();
    Turns out = diarize(samples, std::nullopt, 0.8, {}, c.max_speakers);
    EXPECT_EQ(labels_of(out), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(models.extractor_configs.size(), c.extractors) << c.max_speakers.value_or(-1);
  }
}

TEST_F(Speakers, DiarizeSecondPassJoinsDownToTheCap) {
  // 0 and 1 sound alike (0.702) but not enough to join uncapped; with three
  // attendees listed, four labels are too many.
  models.turns = {{0, 30, 0}, {30, 50, 1}, {50, 80, 2}, {80, 110, 3}};
  std::vector<float> samples = speech(models.turns, {{0, A}, {1, B70}, {2, E}, {3, D}});
  EXPECT_EQ(labels_of(diarize(samples)), (std::vector<int>{0, 1, 2, 3}));
  // The pass stops as soon as three labels are left. Label 0 survives because it has 30 s of
  // speech against 20 s.
  EXPECT_EQ(labels_of(diarize(samples, std::nullopt, 0.8, {}, 3)), (std::vector<int>{0, 0, 2, 3}));
}

// The fake diarizer finds no turns unless told to, so even a cap must not lead to loading the
// embedding model.
TEST_F(Speakers, DiarizeWithoutSpeech) {
  std::vector<float> samples(SR, 0.0f);
  EXPECT_EQ(diarize(samples, std::nullopt, 0.8, {}, 2), Turns{});
  EXPECT_TRUE(models.extractor_configs.empty());
}

TEST_F(Speakers, DiarizeReportsProgress) {
  models.progress = {{1, 3}, {2, 3}, {3, 3}};
  std::vector<float> samples(SR, 0.0f);
  std::vector<std::pair<int, int>> seen;
  // The fixed count of 2 skips merging, so the calls seen are the diarizer's own.
  diarize(samples, 2, 0.8, [&](int done, int total) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, models.progress);
  // An empty std::function throws when called, so diarize has to test for one before it reports.
  EXPECT_NO_THROW(diarize(samples, 2, 0.8, {}));
}

TEST_F(Speakers, DiarizePassesOnFailures) {
  std::vector<float> samples(SR, 0.0f);
  models.diarize_error = "diarizer broke";
  try {
    diarize(samples);
    FAIL() << "no exception";
  } catch (const SpeakerModelError& e) {
    // The text must arrive unchanged.
    EXPECT_STREQ(e.what(), "diarizer broke");
  }

  models.diarize_error.reset();
  models.progress = {{1, 2}};
  // An exception from the callback comes out of diarize, which gives a caller a way to stop a run.
  EXPECT_THROW(diarize(samples, std::nullopt, 0.8, [](int, int) { throw std::runtime_error("stop"); }),
               std::runtime_error);

  // Now the diarizer succeeds and the failure comes from the merging after it, which two labels
  // are enough to start.
  models.progress.clear();
  models.turns = {{0, 10, 0}, {10, 20, 1}};
  models.extractor_error = "no embedding model";
  EXPECT_THROW(diarize(samples), SpeakerModelError);
}

}  // namespace
}  // namespace velatone::engine
