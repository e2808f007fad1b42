// The canvas that writes a real PDF document in memory (libharu), with
// compressed page content and the standard fonts in Windows-1252.
#pragma once

#include <memory>
#include <stdexcept>

#include "exporters/canvas.h"

namespace velatone::exporters::pdf {

// The PDF library failed.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PdfCanvas : public Canvas {
 public:
  // Throws PdfError when the library cannot start a document.
  PdfCanvas(double width = LETTER_WIDTH, double height = LETTER_HEIGHT);
  ~PdfCanvas() override;

  void set_title(std::string_view title) override;
  void set_author(std::string_view author) override;
  void draw_string(double x, double y, std::string_view text) override;
  void line(double x1, double y1, double x2, double y2) override;
  void rect(double x, double y, double w, double h) override;
  void show_page() override;
  // A document on which nothing was drawn still gets one empty page.
  std::string save() override;

 private:
  struct Document;  // the library's handles and what the current page has set
  std::unique_ptr<Document> doc_;
};

}  // namespace velatone::exporters::pdf
