#include "engine/transcription/time_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace velatone::engine::detail {
namespace {

std::vector<float> ramp(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i);
  return s;
}

TEST(TimeMap, CompactJoinsRegionsWithSpacers) {
  std::vector<float> audio = ramp(30 * 16000);
  auto [joined, tmap] = compact(audio, {{0.0, 2.3}, {4.7, 12.3}, {19.7, 25.3}});
  EXPECT_EQ(joined.size(), size_t(16.5 * 16000));
  ASSERT_EQ(tmap.size(), 3u);
  TimeMap want = {{0.0, 0.0, 2.3}, {2.8, 4.7, 7.6}, {10.9, 19.7, 5.6}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(tmap[i].compact_start, want[i].compact_start, 1e-9) << i;
    EXPECT_EQ(tmap[i].real_start, want[i].real_start) << i;
    EXPECT_NEAR(tmap[i].length, want[i].length, 1e-9) << i;
  }
  // The samples come from the right places, with silence between regions.
  EXPECT_EQ(joined[0], 0.0f);
  EXPECT_EQ(joined[36799], 36799.0f);
  EXPECT_EQ(joined[36800], 0.0f);
  EXPECT_EQ(joined[36800 + 7999], 0.0f);
  EXPECT_EQ(joined[44800], 75200.0f);
  EXPECT_EQ(joined.back(), 404799.0f);
}

TEST(TimeMap, CompactEdges) {
  std::vector<float> audio = ramp(16000);  // one second
  {
    auto [joined, tmap] = compact(audio, {});
    EXPECT_TRUE(joined.empty());
    EXPECT_TRUE(tmap.empty());
  }
  {
    // A region thinner than a sample, and one past the end of the audio:
    // empty chunks with length 0 that still get a spacer before them.
    auto [joined, tmap] = compact(audio, {{0.1, 0.10001}, {0.5, 0.75}, {2.0, 3.0}});
    ASSERT_EQ(tmap.size(), 3u);
    EXPECT_EQ(tmap[0].length, 0.0);
    EXPECT_EQ(tmap[1].compact_start, 0.5);
    EXPECT_EQ(tmap[1].length, 0.25);
    EXPECT_EQ(tmap[2].compact_start, 1.25);
    EXPECT_EQ(tmap[2].length, 0.0);
    EXPECT_EQ(joined.size(), size_t(8000 + 4000 + 8000));
    EXPECT_EQ(joined[8000], 8000.0f);
  }
  {
    // A region running past the end is cut off there.
    auto [joined, tmap] = compact(audio, {{0.5, 4.0}});
    EXPECT_EQ(joined.size(), 8000u);
    EXPECT_EQ(tmap[0].length, 0.5);
  }
}

TEST(TimeMap, ToRealMapsWordsIntoOneRegion) {
  TimeMap tmap = {{0.0, 10.0, 2.0}, {2.5, 20.0, 3.0}};
  struct Case {
    double start, end, want_start, want_end;
  } cases[] = {
      {1.5, 2.5, 11.5, 12.0},      // end past the region is cut to its end
      {2.25, 2.75, 12.0, 12.0},    // midway in the spacer: stays with the first region
      {2.375, 2.75, 20.0, 20.25},  // nearer the second region
      {5.75, 6.0, 23.0, 23.0},     // past the last region
      {-0.5, 0.5, 10.0, 10.5},     // before the first region
      {2.5, 3.0, 20.0, 20.5},      // exactly at a region's compact start
  };
  for (const auto& c : cases) {
    auto [s, e] = to_real(c.start, c.end, tmap);
    EXPECT_DOUBLE_EQ(s, c.want_start) << c.start;
    EXPECT_DOUBLE_EQ(e, c.want_end) << c.start;
  }
  EXPECT_THROW(to_real(1.0, 2.0, {}), std::invalid_argument);
}

TEST(TimeMap, ToRealRoundTripsThroughCompact) {
  // Words placed in the compact audio come back where they were spoken.
  SpeechRegions regions = {{1.0, 3.0}, {10.0, 12.5}, {40.0, 41.0}};
  std::vector<float> audio(50 * 16000);
  auto [joined, tmap] = compact(audio, regions);
  for (size_t i = 0; i < regions.size(); ++i) {
    auto [s, e] = to_real(tmap[i].compact_start + 0.25, tmap[i].compact_start + 0.75, tmap);
    EXPECT_NEAR(s, regions[i].start + 0.25, 1e-9) << i;
    EXPECT_NEAR(e, regions[i].start + 0.75, 1e-9) << i;
  }
}

// The compact audio made inside the recording is compact()'s, and the
// recording comes back whole; regions that cannot move left in order get a
// copy instead.
TEST(TimeMap, CompactInPlaceMatchesTheCopyAndPutsTheRecordingBack) {
  struct Case {
    const char* name;
    double seconds;
    SpeechRegions regions;
    bool in_place;
  } cases[] = {
      {"none", 10, {}, true},
      {"regions apart", 30, {{0.0, 2.3}, {4.7, 12.3}, {19.7, 25.3}}, true},
      {"first region late", 30, {{3.0, 5.0}, {6.5, 9.0}}, true},
      {"last region to the end", 10, {{1.0, 4.0}, {5.5, 10.0}}, true},
      {"one region, all of it", 10, {{0.0, 10.0}}, true},
      {"region past the end", 10, {{1.0, 4.0}, {12.0, 13.0}}, true},
      {"apart by less than the spacer", 10, {{0.0, 4.0}, {4.2, 8.0}}, false},
      {"out of order", 30, {{10.0, 12.0}, {1.0, 3.0}}, false},
      {"overlapping", 30, {{1.0, 5.0}, {4.0, 8.0}}, false},
  };
  for (const Case& c : cases) {
    std::vector<float> samples(static_cast<size_t>(c.seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.37f) + 2.0f;
    const std::vector<float> original = samples;
    auto [want, want_map] = compact(original, c.regions);

    CompactAudio compacted(samples, c.regions);
    EXPECT_EQ(compacted.in_place(), c.in_place) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), compacted.audio().begin(), compacted.audio().end())) << c.name;
    EXPECT_EQ(compacted.tmap(), want_map) << c.name;
    compacted.release();
    EXPECT_TRUE(compacted.audio().empty()) << c.name;
    EXPECT_TRUE(samples == original) << c.name;
  }
}

TEST(TimeMap, HmWritesMinutesAndHours) {
  struct Case {
    double sec;
    const char* want;
  } cases[] = {{0, "0 min"},      {29.9, "0 min"},     {30, "0 min"},          {90, "2 min"},
               {150, "2 min"},    {2700, "45 min"},    {3599, "1 h 0 min"},    {3900, "1 h 5 min"},
               {5400, "1 h 30 min"}, {36000, "10 h 0 min"}};
  for (const auto& c : cases) EXPECT_EQ(hm(c.sec), c.want) << c.sec;
}

}  // namespace
}  // namespace velatone::engine::detail
