#include "core/drag_strip.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace velatone::host {

void DragStrip::set_holes(std::vector<Rect> holes) {
  holes_ = std::move(holes);
  ready_ = true;
}

bool DragStrip::takes(double x, double y, double width) const {
  if (!(x >= 0 && x < width && y >= 0 && y < kHeight)) return false;
  if (!ready_ && x >= kFreeWidth) return false;
  for (const Rect& h : holes_)
    if (x >= h.x && x < h.x + h.width && y >= h.y && y < h.y + h.height) return false;
  return true;
}

std::vector<PixelRect> DragStrip::input_region(int width) const {
  // Pixel columns and rows where takes() can change: the strip's and the
  // holes' edges, rounded up to the first whole pixel at or past the edge.
  const int height = static_cast<int>(kHeight);
  int right = ready_ ? width : std::min(width, static_cast<int>(std::ceil(kFreeWidth)));
  auto clamp = [](double v, int hi) { return static_cast<int>(std::clamp(std::ceil(v), 0.0, double(hi))); };
  std::set<int> xs = {0, right}, ys = {0, height};
  for (const Rect& h : holes_) {
    if (!(h.width > 0 && h.height > 0)) continue;
    xs.insert(clamp(h.x, right));
    xs.insert(clamp(h.x + h.width, right));
    ys.insert(clamp(h.y, height));
    ys.insert(clamp(h.y + h.height, height));
  }
  std::vector<int> cx(xs.begin(), xs.end()), cy(ys.begin(), ys.end());
  std::vector<PixelRect> out;
  for (size_t j = 0; j + 1 < cy.size(); ++j) {
    for (size_t i = 0; i + 1 < cx.size(); ++i) {
      if (cx[i] >= cx[i + 1] || cy[j] >= cy[j + 1]) continue;
      // Within one cell every pixel answers alike; test its first pixel.
      if (!takes(cx[i], cy[j], width)) continue;
      PixelRect r{cx[i], cy[j], cx[i + 1] - cx[i], cy[j + 1] - cy[j]};
      if (!out.empty() && out.back().y == r.y && out.back().height == r.height &&
          out.back().x + out.back().width == r.x)
        out.back().width += r.width;  // join with the cell on its left
      else
        out.push_back(r);
    }
  }
  return out;
}

}  // namespace velatone::host
