/*
 * Checks which points of the window's top strip move the window and which reach the page. Until
 * set_holes is called, only the part left of 272 moves it; afterwards the whole strip does, except
 * inside the holes. The last test holds input_region, the same rule expressed as pixel rectangles,
 * against takes().
 */
#include "core/drag_strip.h"

#include <gtest/gtest.h>

namespace velatone::host {
namespace {

TEST(DragStrip, HitRule) {
  struct Case {
    const char* name;
    bool ready;
    std::vector<Rect> holes;
    double x, y;
    bool takes;
  };
  const double width = 1240;
  // Edges are half-open: the hole at 900,10 sized 80 by 32 covers x from 900 up to but not
  // including 980, and y from 10 up to 42. The strip itself ends the same way, at y 52 and at the
  // width.
  const std::vector<Case> cases = {
      {"before ready, the left part moves the window", false, {}, 100, 20, true},
      {"before ready, the rest reaches the page", false, {}, 300, 20, false},
      {"before ready, 272 itself reaches the page", false, {}, 272, 20, false},
      {"before ready, just left of 272", false, {}, 271.9, 20, true},
      {"inside a hole", true, {{900, 10, 80, 32}}, 950, 20, false},
      {"a hole's right edge moves the window", true, {{900, 10, 80, 32}}, 980, 20, true},
      {"a hole's left edge is inside it", true, {{900, 10, 80, 32}}, 900, 10, false},
      {"a hole's bottom edge moves the window", true, {{900, 10, 80, 32}}, 950, 42, true},
      {"after ready, the right side moves the window", true, {{900, 10, 80, 32}}, 300, 20, true},
      {"ready without holes", true, {}, 1200, 1, true},
      {"below the strip", true, {}, 100, 52, false},
      {"left of the strip", true, {}, -1, 10, false},
      {"past the width", true, {}, 1240, 10, false},
  };
  for (const Case& c : cases) {
    DragStrip s;
    // Even an empty list makes the strip ready, which "ready without holes" relies on.
    if (c.ready) s.set_holes(c.holes);
    EXPECT_EQ(s.takes(c.x, c.y, width), c.takes) << c.name;
  }
}

TEST(DragStrip, SetHolesReplacesAndMarksReady) {
  DragStrip s;
  EXPECT_FALSE(s.ready());
  s.set_holes({{1, 2, 3, 4}});
  s.set_holes({{5, 6, 7, 8}});
  EXPECT_TRUE(s.ready());
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(s.holes(), (std::vector<Rect>{{5, 6, 7, 8}}));
}

// The input region must answer like the hit rule at every whole pixel.
TEST(DragStrip, InputRegionMatchesTheHitRuleAtEveryPixel) {
  struct Case {
    const char* name;
    bool ready;
    std::vector<Rect> holes;
    int width;
  };
  // Fractional edges round up to whole pixels: a hole from 100.5 to 180.5 covers pixels 101 to
  // 180. Holes of zero or negative size contain no point.
  const std::vector<Case> cases = {
      {"not ready", false, {}, 900},
      {"not ready, narrower than the free part", false, {}, 200},
      {"ready, no holes", true, {}, 900},
      {"fractional and overlapping holes", true, {{100.5, 10.2, 80, 32.7}, {150, 0, 40, 60}, {-5, -5, 10, 10}}, 900},
      {"hole past the right edge", true, {{850, 0, 200, 52}}, 900},
      {"empty and negative holes", true, {{10, 10, 0, 5}, {20, 20, -5, 5}}, 300},
  };
  for (const Case& c : cases) {
    DragStrip s;
    if (c.ready) s.set_holes(c.holes);
    auto region = s.input_region(c.width);
    for (int y = 0; y < 52; ++y) {
      for (int x = 0; x < c.width; ++x) {
        bool in = false;
        for (const PixelRect& r : region) in |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        // Stops at the first mismatch, as one wrong edge could otherwise report many pixels.
        ASSERT_EQ(in, s.takes(x, y, c.width)) << c.name << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace velatone::host
