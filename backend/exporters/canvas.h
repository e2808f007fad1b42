// The page canvas the PDF writers draw on, the standard fonts it offers and
// their text widths. Text is UTF-8; it is drawn in the fonts' Windows-1252
// encoding, with "?" for characters outside it.
#pragma once

#include <string>
#include <string_view>

namespace velatone::exporters::pdf {

// The standard PDF fonts the writers use.
enum class Font { Courier, CourierBold, Helvetica, HelveticaBold, HelveticaOblique, HelveticaBoldOblique };

// The font's standard name, such as "Courier-Bold".
std::string_view font_name(Font font);

struct Color {
  double r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};
inline constexpr Color BLACK{0, 0, 0};

// US Letter in points.
inline constexpr double LETTER_WIDTH = 612;
inline constexpr double LETTER_HEIGHT = 792;

// UTF-8 text in Windows-1252 as the fonts draw it: composed first (NFC),
// white space control characters as blanks, everything else the encoding
// lacks (other control characters, other scripts) as "?".
std::string to_cp1252(std::string_view text);

// Width in points of UTF-8 text drawn in `font` at `size`, from the font's
// own glyph widths (after the conversion above).
double text_width(std::string_view text, Font font, double size);

// A drawing surface of pages of one size, origin at the bottom left, y up.
// It starts with Helvetica 12 and black fill and stroke; the current font
// and colours carry over to the next page.
class Canvas {
 public:
  Canvas(double width, double height) : width_(width), height_(height) {}
  virtual ~Canvas() = default;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  double width() const { return width_; }
  double height() const { return height_; }

  // Document information.
  virtual void set_title(std::string_view title) = 0;
  virtual void set_author(std::string_view author) = 0;

  void set_font(Font font, double size);
  void set_fill_color(Color c);
  void set_stroke_color(Color c);
  Font font() const { return font_; }
  double font_size() const { return size_; }
  Color fill_color() const { return fill_; }
  Color stroke_color() const { return stroke_; }

  // Text with its baseline starting at (x, y) in the current font and fill.
  virtual void draw_string(double x, double y, std::string_view text) = 0;
  // Text that ends at x, and text centred on x, measured with text_width.
  void draw_right_string(double x, double y, std::string_view text);
  void draw_centred_string(double x, double y, std::string_view text);
  // Strokes in the current stroke colour, one point wide.
  virtual void line(double x1, double y1, double x2, double y2) = 0;
  virtual void rect(double x, double y, double w, double h) = 0;
  // Ends the current page; drawing goes on on a new one.
  virtual void show_page() = 0;
  // Finishes the document and returns its bytes; call once.
  virtual std::string save() = 0;

 private:
  double width_, height_;
  Font font_ = Font::Helvetica;
  double size_ = 12;
  Color fill_ = BLACK, stroke_ = BLACK;
};

}  // namespace velatone::exporters::pdf
