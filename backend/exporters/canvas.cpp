/*
 * Converts UTF-8 text to the single bytes the standard fonts draw, and measures it in points.
 * Converting and measuring both map characters through cp1252(), so a string's width is the width
 * of the bytes to_cp1252() gives. Measuring reads a table of glyph widths that is built on first
 * use and shared from then on. The canvas setters only store state; the right-aligned and centred
 * strings read it when called, shift x by the measured width and leave the drawing to the virtual
 * draw_string().
 */
#include "exporters/canvas.h"

#include <array>
#include <cstdint>
#include <memory>

#include <hpdf.h>
#include <unicode/utf8.h>

#include "common/text.h"
#include "exporters/pdf_canvas.h"

namespace velatone::exporters::pdf {
namespace {

// Indexed by the numeric value of Font, so the order must match that enum: Font::HelveticaBold is
// 3 and gives "Helvetica-Bold".
constexpr std::array<std::string_view, 6> FONT_NAMES = {
    "Courier", "Courier-Bold", "Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique"};

// The Windows-1252 byte of a code point, or '?' when it has none.
unsigned char cp1252(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return ' ';
  if (c < 0x20 || c == 0x7F) return '?';
  // ASCII and U+00A0 to U+00FF keep their value, so U+00E9 gives 0xE9. The control characters
  // U+0080 to U+009F match no case below and end as '?'.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
  switch (c) {
    case 0x20AC: return 0x80;  // euro sign
    case 0x201A: return 0x82;
    case 0x0192: return 0x83;
    case 0x201E: return 0x84;
    case 0x2026: return 0x85;  // ellipsis
    case 0x2020: return 0x86;
    case 0x2021: return 0x87;
    case 0x02C6: return 0x88;
    case 0x2030: return 0x89;
    case 0x0160: return 0x8A;
    case 0x2039: return 0x8B;
    case 0x0152: return 0x8C;
    case 0x017D: return 0x8E;
    case 0x2018: return 0x91;
    case 0x2019: return 0x92;
    case 0x201C: return 0x93;
    case 0x201D: return 0x94;
    case 0x2022: return 0x95;
    case 0x2013: return 0x96;
    case 0x2014: return 0x97;  // em dash
    case 0x02DC: return 0x98;
    case 0x2122: return 0x99;
    case 0x0161: return 0x9A;
    case 0x203A: return 0x9B;
    case 0x0153: return 0x9C;
    case 0x017E: return 0x9E;
    case 0x0178: return 0x9F;
    default: return '?';
  }
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Calls f(byte) for each Windows-1252 byte of the text.
template <class F>
void each_cp1252(std::string_view text, F&& f) {
  // Declared outside the branch because `text` is a view that may point into it for the whole
  // loop.
  std::string composed;
  if (!ascii(text)) {
    composed = velatone::text::nfc(text);
    text = composed;
  }
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // U8_NEXT moves i on and gives a negative c for malformed UTF-8, which becomes '?'.
    f(c < 0 ? static_cast<unsigned char>('?') : cp1252(static_cast<char32_t>(c)));
  }
}

// Glyph widths (thousandths of the font size) of every Windows-1252 byte in
// each font, read once from the PDF library's font metrics.
struct WidthTable {
  std::array<std::array<uint16_t, 256>, FONT_NAMES.size()> width{};
};

const WidthTable& widths() {
  // A static local is initialised once, even with several threads; if the lambda throws, the next
  // call tries again.
  static const WidthTable table = [] {
    WidthTable t;
    std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc(HPDF_New(nullptr, nullptr), HPDF_Free);
    if (!doc) throw PdfError("cannot load the PDF fonts' metrics");
    for (size_t f = 0; f < FONT_NAMES.size(); ++f) {
      HPDF_Font font = HPDF_GetFont(doc.get(), std::string(FONT_NAMES[f]).c_str(), "WinAnsiEncoding");
      if (!font) throw PdfError("cannot load the metrics of " + std::string(FONT_NAMES[f]));
      // Byte 0 keeps width 0; cp1252() never returns it, since NUL becomes '?'.
      for (int b = 1; b < 256; ++b) {
        HPDF_BYTE byte = static_cast<HPDF_BYTE>(b);
        t.width[f][b] = static_cast<uint16_t>(HPDF_Font_TextWidth(font, &byte, 1).width);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string_view font_name(Font font) { return FONT_NAMES[static_cast<size_t>(font)]; }

std::string to_cp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_cp1252(text, [&out](unsigned char b) { out.push_back(static_cast<char>(b)); });
  return out;
}

double text_width(std::string_view text, Font font, double size) {
  const auto& w = widths().width[static_cast<size_t>(font)];
  long units = 0;
  if (ascii(text)) {
    // ASCII needs no composing, but still goes through cp1252() so that a tab is measured as a
    // blank.
    for (unsigned char c : text) units += w[cp1252(c)];
  } else {
    each_cp1252(text, [&](unsigned char b) { units += w[b]; });
  }
  // Three Courier glyphs of 600 units at size 12 give 1800 * 12 / 1000 = 21.6 points.
  return units * size / 1000.0;
}

void Canvas::set_font(Font font, double size) {
  font_ = font;
  size_ = size;
}
void Canvas::set_fill_color(Color c) { fill_ = c; }
void Canvas::set_stroke_color(Color c) { stroke_ = c; }

void Canvas::draw_right_string(double x, double y, std::string_view text) {
  draw_string(x - text_width(text, font_, size_), y, text);
}

void Canvas::draw_centred_string(double x, double y, std::string_view text) {
  draw_string(x - text_width(text, font_, size_) / 2, y, text);
}

}  // namespace velatone::exporters::pdf
