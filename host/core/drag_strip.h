// The strip over the top of the window that moves the window, except over
// the rectangles the page declares as its own. Coordinates are the page's:
// origin at the top left, y growing downwards.
#pragma once

#include <vector>

#include "core/bridge.h"

namespace velatone::host {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

class DragStrip {
 public:
  static constexpr double kHeight = 52;
  // Before the page has declared its holes only this much of the left side
  // moves the window.
  static constexpr double kFreeWidth = 272;

  // Replaces the holes and marks the strip ready.
  void set_holes(std::vector<Rect> holes);

  // Whether a click at (x, y) in a strip `width` wide moves the window.
  bool takes(double x, double y, double width) const;

  // The pixels of a strip `width` wide that take clicks, as a list of
  // rectangles whose union is the strip minus the holes (only the free width
  // before ready). A pixel (px, py) is in the list exactly when takes(px, py).
  std::vector<PixelRect> input_region(int width) const;

  const std::vector<Rect>& holes() const { return holes_; }
  bool ready() const { return ready_; }

 private:
  std::vector<Rect> holes_;
  bool ready_ = false;
};

}  // namespace velatone::host
