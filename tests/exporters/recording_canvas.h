// A canvas that records what is drawn, page by page, so tests can check a
// layout without reading a PDF.
#pragma once

#include <string>
#include <vector>

#include "exporters/canvas.h"

namespace velatone::testing {

struct DrawnText {
  int page;
  double x, y;
  std::string text;
  exporters::pdf::Font font;
  double size;
  exporters::pdf::Color fill;
};

struct DrawnLine {
  int page;
  double x1, y1, x2, y2;
  exporters::pdf::Color stroke;
};

class RecordingCanvas : public exporters::pdf::Canvas {
 public:
  RecordingCanvas() : Canvas(exporters::pdf::LETTER_WIDTH, exporters::pdf::LETTER_HEIGHT) {}

  void set_title(std::string_view t) override { title = t; }
  void set_author(std::string_view a) override { author = a; }
  void draw_string(double x, double y, std::string_view text) override {
    texts.push_back({page, x, y, std::string(text), font(), font_size(), fill_color()});
  }
  void line(double x1, double y1, double x2, double y2) override {
    lines.push_back({page, x1, y1, x2, y2, stroke_color()});
  }
  void rect(double x, double y, double w, double h) override {
    rects.push_back({page, x, y, x + w, y + h, stroke_color()});
  }
  void show_page() override { ++page; }
  std::string save() override { return {}; }

  // The texts drawn on one page, in drawing order.
  std::vector<DrawnText> on_page(int p) const {
    std::vector<DrawnText> out;
    for (const DrawnText& t : texts)
      if (t.page == p) out.push_back(t);
    return out;
  }

  std::string title, author;
  std::vector<DrawnText> texts;
  std::vector<DrawnLine> lines;
  std::vector<DrawnLine> rects;  // as corners (x1, y1) to (x2, y2)
  int page = 0;                  // pages shown so far
};

}  // namespace velatone::testing
