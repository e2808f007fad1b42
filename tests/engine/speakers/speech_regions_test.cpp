/*
 * Tests how turns in any order become sorted speech regions: each turn is padded on both sides,
 * clipped to the recording and joined to a neighbour closer than the gap.
 */
#include "engine/speakers/speech_regions.h"

#include <gtest/gtest.h>

namespace velatone::engine::detail {
namespace {

// In the first row 5.0 to 8.0 and 9.5 to 12.0 pad to 4.7 to 8.3 and 9.2 to 12.3, which are 0.9 s
// apart and join.
TEST(SpeechRegions, TurnsArePaddedClippedAndMerged) {
  struct Case {
    const char* name;
    Turns turns;
    double total, pad, gap;
    SpeechRegions want;
  } cases[] = {
      {"default padding, any order",
       {{9.5, 12.0, 1}, {0.1, 2.0, 0}, {20.0, 25.0, 0}, {5.0, 8.0, 2}},
       30.0, REGION_PAD, REGION_GAP,
       {{0.0, 2.3}, {4.7, 12.3}, {19.7, 25.3}}},
      {"distance equal to the gap stays apart", {{1.0, 2.0, 0}, {3.0, 4.0, 1}}, 10.0, 0.0, 1.0,
       {{1.0, 2.0}, {3.0, 4.0}}},
      {"distance below the gap joins", {{1.0, 2.0, 0}, {2.99, 4.0, 1}}, 10.0, 0.0, 1.0, {{1.0, 4.0}}},
      {"clipped to the recording", {{0.2, 1.0, 0}}, 0.9, REGION_PAD, REGION_GAP, {{0.0, 0.9}}},
      {"a turn inside another keeps the longer end", {{1.0, 9.0, 0}, {2.0, 3.0, 1}}, 20.0, 0.0, 1.0,
       {{1.0, 9.0}}},
      {"no turns", {}, 10.0, REGION_PAD, REGION_GAP, {}},
  };
  for (const auto& c : cases) {
    SpeechRegions got = speech_regions(c.turns, c.total, c.pad, c.gap);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Sums such as 2.0 + 0.3 are rounded, so exact equality would be too strict.
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9) << c.name << " #" << i;
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9) << c.name << " #" << i;
    }
  }
}

}  // namespace
}  // namespace velatone::engine::detail
