#include "common/rounding.h"

#include <gtest/gtest.h>

namespace velatone {
namespace {

TEST(Rounding, DecidesOnTheExactBinaryValue) {
  struct Case {
    double x;
    int n;
    double want;
  } cases[] = {
      {0.25, 1, 0.2},   // exact tie goes to even
      {0.75, 1, 0.8},   // exact tie goes to even
      {0.35, 1, 0.3},   // stored just below 0.35
      {2.675, 2, 2.67}, // stored just below 2.675
      {1.005, 2, 1.0},  // stored just below 1.005
      {0.125, 2, 0.12}, // exact tie
      {-0.25, 1, -0.2},
      {12.3456, 1, 12.3},
      {3.0, 2, 3.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_to(c.x, c.n), c.want) << c.x << " to " << c.n;
}

TEST(Rounding, WholeNumbersTieToEven) {
  struct Case {
    double x, want;
  } cases[] = {{15.5, 16}, {16.5, 16}, {8.5, 8}, {0.5, 0}, {1.5, 2}, {-2.5, -2}, {13.36, 13}, {84.59, 85}};
  for (const auto& c : cases) EXPECT_EQ(round_whole(c.x), c.want) << c.x;
}

}  // namespace
}  // namespace velatone
