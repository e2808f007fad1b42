/*
 * Tests the two stages that give every moment of speech a score against each speaker. First the
 * longest turns of each label are embedded in windows and averaged into one unit vector per label;
 * then short overlapping windows over the speech regions are embedded and compared with all of
 * these vectors. The first stage is mostly driven by a recording function that notes which samples
 * it was given, the second by fake speaker models that keep the same kind of record. The second
 * stage needs at least two centroids from the first, or it gives no map.
 */
#include "engine/speakers/voice_map.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "engine/store/environment.h"
#include "support/engine_fixture.h"
#include "support/speaker_doubles.h"

namespace velatone::engine {
namespace {

using testing::add_voice;
using testing::FakeSpeakerModels;
using Range = std::pair<long, long>;

Range seconds(double from, double to) { return {static_cast<long>(from * SR), static_cast<long>(to * SR)}; }

// A voice function that notes the sample range of every chunk and answers
// with the voices in `answers`, in turn (the last one again when they run
// out).
struct Recorder {
  // Chunk positions are worked out by pointer distance from here, so this must view the very
  // samples passed to the code under test, and the chunks must be parts of them, not copies.
  std::span<const float> samples;
  std::vector<Voice> answers = {{1, 0}};
  std::vector<Range> chunks;

  VoiceFunction fn() {
    // The function keeps a pointer to this recorder, which therefore has to outlive it and stay
    // where it is.
    return [this](std::span<const float> chunk) {
      const long start = static_cast<long>(chunk.data() - samples.data());
      chunks.emplace_back(start, start + static_cast<long>(chunk.size()));
      // The chunk is already noted, so its number counts from 1: with three answers, the fourth
      // chunk gets answers[2]. The list must not be empty, or the index would wrap around.
      return answers[std::min(chunks.size(), answers.size()) - 1];
    };
  }
};

// The order is that of the container, which the tests rely on being the order of entry and not of
// the label numbers.
std::vector<int> keys(const Centroids& c) {
  std::vector<int> out;
  for (const auto& [label, voice] : c) out.push_back(label);
  return out;
}

// Windows are 3 s long, and a further one starts only if more than 1.4 s of the turn is left. In
// the last row 60 s gives 20 windows, and 40 s gives 13, since the rest of 1 s is too short; 100 s
// is then past the cap of 90 and the third turn is left out.
TEST(Centroids, WindowsOfEachLabelsLongestTurns) {
  std::vector<float> samples(700 * SR);
  struct Case {
    const char* name;
    Turns turns;
    std::vector<Range> windows;  // the first ones, in the order embedded
    size_t count;                // how many in all
  } cases[] = {
      {"a turn of exactly 1.5 s gives one window", {{10, 11.5, 0}}, {seconds(10, 11.5)}, 1},
      {"a turn under 1.5 s gives none", {{10, 11.49, 0}}, {}, 0},
      {"4.5 s: a full window and the rest", {{10, 14.5, 0}}, {seconds(10, 13), seconds(13, 14.5)}, 2},
      {"the last window starts more than 1.4 s before the end",
       {{10, 17.41, 0}},
       {seconds(10, 13), seconds(13, 16), seconds(16, 17.41)},
       3},
      {"longest turn first; turns of equal length in list order",
       {{0, 2, 0}, {5, 10, 0}, {20, 22, 0}},
       {seconds(5, 8), seconds(8, 10), seconds(0, 2), seconds(20, 22)},
       4},
      {"a turn under 1.5 s ends the label's turns",
       {{0, 5, 0}, {6, 7.2, 0}, {8, 11, 0}},
       {seconds(0, 3), seconds(3, 5), seconds(8, 11)},
       3},
      {"a 300-s turn is used whole and no turn after it", {{0, 300, 0}, {310, 400, 0}}, {seconds(0, 3)}, 100},
      {"the 90-s cap is tested before each turn: 60 s and 40 s, not the 10-s turn",
       {{0, 60, 0}, {100, 140, 0}, {200, 210, 0}},
       {seconds(0, 3)},
       20 + 13},
  };
  for (const Case& c : cases) {
    Recorder rec{samples, {{1, 0}}, {}};
    Centroids out = detail::centroids(samples, c.turns, rec.fn());
    // Must stop the test on a mismatch, because the next line takes the first windows from the
    // list without checking its length.
    ASSERT_EQ(rec.chunks.size(), c.count) << c.name;
    EXPECT_EQ(std::vector<Range>(rec.chunks.begin(), rec.chunks.begin() + c.windows.size()), c.windows) << c.name;
    // A label with no usable turn gets no entry at all, rather than a zero vector.
    EXPECT_EQ(out.size(), c.count ? 1u : 0u) << c.name;
  }
}

TEST(Centroids, UnweightedMeanOfUnitLengthPerLabelInFirstTurnOrder) {
  std::vector<float> samples(40 * SR);
  // Label 2 speaks first; label 7 has only short turns; label 0 two windows.
  Turns turns = {{0, 3, 2}, {3.5, 4, 7}, {5, 9.5, 0}, {10, 11, 7}};
  Recorder rec{samples, {{0, 1}, {1, 0}, {0, 0}}, {}};
  // Windows: label 2 [0,3) → (0,1); label 0 [5,8) → (1,0), [8,9.5) → (0,0).
  Centroids out = detail::centroids(samples, turns, rec.fn());
  // Label 7 has turns of 0.5 s and 1 s, both too short, so it is missing although it speaks before
  // label 0.
  EXPECT_EQ(keys(out), (std::vector<int>{2, 0}));
  EXPECT_EQ(out[2], (Voice{0, 1}));
  // The 1.5-s window weighs as much as the 3-s one: mean (0.5, 0), unit (1, 0).
  EXPECT_EQ(out[0], (Voice{1, 0}));

  // A mean of zero length must stay zero instead of being divided by its length.
  Recorder zeros{samples, {{0, 0}}, {}};
  EXPECT_EQ(detail::centroids(samples, {{0, 3, 1}}, zeros.fn())[1], (Voice{0, 0}));

  // A turn of 6 s gives two windows, here answered with vectors of different sizes, which cannot
  // be averaged.
  Recorder ragged{samples, {{1, 0}, {1, 0, 0}}, {}};
  EXPECT_THROW(detail::centroids(samples, {{0, 6, 1}}, ragged.fn()), std::invalid_argument);

  EXPECT_TRUE(detail::centroids(samples, {}, rec.fn()).empty());
}

class VoiceMapTest : public testing::EngineTest {
 protected:
  FakeSpeakerModels models;
  // Label 3 stands before label 1 on purpose: the columns of the scores follow this order and not
  // the numbers.
  const Centroids two = {{3, {1, 0, 0, 0}}, {1, {0.8, 0.6, 0, 0}}};
};

TEST_F(VoiceMapTest, CentroidsWithoutAVoiceFunctionMakeTheirOwn) {
  std::vector<float> samples;
  add_voice(samples, 0, 4, {0.4, 0.3, 0, 0});
  // Of the 4-s turn only the first 3 s are embedded, as the last second is too short for a window.
  Centroids out = detail::centroids(samples, {{0, 4, 5}});
  ASSERT_EQ(models.extractor_configs.size(), 1u);
  EXPECT_EQ(models.extractor_configs[0].model, env().emb_model);
  EXPECT_EQ(models.extractor_configs[0].num_threads, 4);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[5][0], 0.8, 1e-12);
  EXPECT_NEAR(out[5][1], 0.6, 1e-12);
}

TEST_F(VoiceMapTest, NoMapWithFewerThanTwoVoices) {
  std::vector<float> samples(10 * SR);
  EXPECT_FALSE(detail::voice_map(samples, {{0, 5, 0}}, {}));
  // The number of centroids decides, not the number of labels in the turns. The check comes before
  // any extractor is built.
  EXPECT_FALSE(detail::voice_map(samples, {{0, 5, 0}, {5, 9, 1}}, {{0, {1, 0}}}));
  EXPECT_TRUE(models.extractor_configs.empty());

  // A label with no centroid leaves one voice: no map.
  Turns turns = {{0, 5, 0}, {6, 7, 1}};
  // Label 1 speaks for 1 s, less than the 1.5 s a centroid needs.
  EXPECT_FALSE(detail::voice_map(samples, turns, detail::centroids(samples, turns)));

  // No speech at all still gives a map, with no windows.
  std::optional<VoiceMap> empty = detail::voice_map(samples, {}, two);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->centers.empty());
  EXPECT_TRUE(empty->scores.empty());
  EXPECT_EQ(empty->ids, (std::vector<int>{3, 1}));
}

// Windows of 1.5 s start every 0.5 s, as long as they end within the region, and a shorter region
// still gets one from its start. The joined region from 2 to 5 has its last start at 3.5; the one
// from 2 to 4.2 stops at 2.5, because a window from 3 would end at 4.5.
TEST_F(VoiceMapTest, WindowStartsPerRegion) {
  struct Case {
    const char* name;
    Turns turns;
    std::vector<double> starts;
  } cases[] = {
      {"a region of 1.0 s: one window from its start", {{2, 3, 0}}, {2}},
      {"exactly 1.5 s: one window", {{2, 3.5, 0}}, {2}},
      {"exactly 2.0 s: two windows", {{2, 4, 0}}, {2, 2.5}},
      {"2.2 s: the last start before its end minus 1.5", {{2, 4.2, 0}}, {2, 2.5}},
      {"turns less than 1 s apart join one region", {{2, 3, 0}, {3.9, 5, 1}}, {2, 2.5, 3, 3.5}},
      {"1 s apart: two regions", {{2, 3, 0}, {4, 5, 1}}, {2, 4}},
      {"starts are counted from the region's start", {{0.1, 5.1, 0}}, {0.1, 0.6, 1.1, 1.6, 2.1, 2.6, 3.1, 3.6}},
  };
  for (const Case& c : cases) {
    std::vector<float> samples(10 * SR);
    models.chunks.clear();
    std::optional<VoiceMap> map = detail::voice_map(samples, c.turns, two);
    ASSERT_TRUE(map) << c.name;
    std::vector<double> centers;
    std::vector<Range> windows;
    for (double s : c.starts) {
      // A window is known by its middle, so a start of 2 is listed as 2.75.
      centers.push_back(s + REFINE_WIN / 2);
      windows.push_back(seconds(s, s + 1.5));
    }
    EXPECT_EQ(map->centers, centers) << c.name;
    EXPECT_EQ(models.chunk_ranges(samples), windows) << c.name;
    // One score for each of the two centroids in every window.
    EXPECT_EQ(map->scores.size(), centers.size() * 2) << c.name;
  }
}

TEST_F(VoiceMapTest, ScoresAre32BitDotProductsWithEveryCentroid) {
  static_assert(std::is_same_v<decltype(VoiceMap::scores)::value_type, float>);
  std::vector<float> samples;
  add_voice(samples, 0, 3, {0.5, 0, 0, 0});        // (1, 0, 0, 0)
  add_voice(samples, 5, 7, {0, 0, 0, 0.5});        // orthogonal to both
  // This voice would score 0.8 and 1.0 if it were embedded, so the zeros expected for the last
  // window show that it was really left out. Its centre is still listed, which keeps centres and
  // score rows in step.
  add_voice(samples, 7, 10.3, {0.4, 0.3, 0, 0});   // (0.8, 0.6, 0, 0)
  // The last region starts 0.3 s before the samples end: its window holds
  // 4800 samples and is not scored.
  Turns turns = {{0, 2, 3}, {5, 6.5, 1}, {10, 10.3, 3}};
  std::optional<VoiceMap> map = detail::voice_map(samples, turns, two);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->centers, (std::vector<double>{0.75, 1.25, 5.75, 10.75}));
  const std::vector<float> want = {1.0f, 0.8f, 1.0f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f};
  ASSERT_EQ(map->scores.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(map->scores[i], want[i], 1e-6) << i;
  EXPECT_EQ(models.chunks.size(), 3u);  // the short window is never embedded
  // Rows lie one after another, one per window: row 1, column 1 is element 1 * 2 + 1 = 3.
  EXPECT_EQ(map->row(1)[1], map->scores[3]);
  // One extractor per call, of its own.
  detail::voice_map(samples, turns, two);
  EXPECT_EQ(models.extractor_configs.size(), 2u);
}

// The first number is the index of the window just scored, so it starts at 0 and never reaches the
// total. A region of 1.5 + 449 * 0.5 = 226 s has 450 windows and reports at 0, 200 and 400.
TEST_F(VoiceMapTest, ProgressEvery200WindowsAfterTheWindowIsScored) {
  struct Case {
    double region;  // seconds
    std::vector<std::pair<int, int>> calls;
  } cases[] = {
      {1.0, {{0, 1}}},
      {1.5 + 449 * 0.5, {{0, 450}, {200, 450}, {400, 450}}},
      {1.5 + 400 * 0.5, {{0, 401}, {200, 401}, {400, 401}}},
  };
  for (const Case& c : cases) {
    std::vector<float> samples(static_cast<size_t>((c.region + 1) * SR));
    models.chunks.clear();
    std::vector<std::pair<int, int>> calls;
    std::vector<size_t> embedded;
    detail::voice_map(samples, {{0, c.region, 0}}, two, [&](int done, int total) {
      calls.emplace_back(done, total);
      embedded.push_back(models.chunks.size());
    });
    EXPECT_EQ(calls, c.calls) << c.region;
    // At a call with index 200, 201 chunks have been embedded, so the report comes after the work
    // on that window.
    for (size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(embedded[k], static_cast<size_t>(calls[k].first) + 1);
  }
  // What the callback throws comes out.
  std::vector<float> samples(3 * SR);
  // Window 0 already reports, so even this short region reaches the callback.
  EXPECT_THROW(detail::voice_map(samples, {{0, 2, 0}}, two, [](int, int) { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

// Both stages build an extractor of their own here, and neither may turn its failure into an empty
// result.
TEST_F(VoiceMapTest, ExtractorFailuresReachTheCaller) {
  std::vector<float> samples(5 * SR);
  models.extractor_error = "no model";
  EXPECT_THROW(detail::voice_map(samples, {{0, 3, 0}}, two), SpeakerModelError);
  EXPECT_THROW(detail::centroids(samples, {{0, 3, 0}}), SpeakerModelError);
}

}  // namespace
}  // namespace velatone::engine
