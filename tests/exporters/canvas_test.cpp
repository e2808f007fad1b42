/*
 * Checks CP1252 conversion, text measurement and PDF output. The first two tests compare to_cp1252
 * and text_width with tables of expected values. The PdfCanvas tests draw, take the bytes from
 * save() and ask an external reader for text and document information, so they judge what a reader
 * recovers.
 */
#include "exporters/canvas.h"

#include <gtest/gtest.h>

#include "exporters/pdf_canvas.h"
#include "exporters/pdf_reader.h"

namespace velatone::exporters::pdf {
namespace {

TEST(Cp1252, MapsWhatTheFontsCanDrawAndMarksTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ascii", "Hello, world!", "Hello, world!"},
      {"latin-1", "Café Zoë ñ", "Caf\xE9 Zo\xEB \xF1"},
      {"windows-1252 extras", "€ — – … “q” ‘s’ • ™ Œ Ÿ", "\x80 \x97 \x96 \x85 \x93q\x94 \x91s\x92 \x95 \x99 \x8C \x9F"},
      {"decomposed letters are composed first", "Cafe\xCC\x81", "Caf\xE9"},
      {"other scripts", "東京 Ωmega", "?? ?mega"},
      {"beyond the first plane", "a😀b", "a?b"},
      {"white space controls become blanks", "a\tb\nc\rd", "a b c d"},
      {"other controls", std::string("a\x01" "b\x7F", 4), "a?b?"},
      {"C1 controls", "a\xC2\x81" "b", "a?b"},
      {"invalid UTF-8", "a\xFF" "b", "a?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_cp1252(c.in), c.want) << c.name;
}

// Width is the sum of the glyph widths in thousandths, times the size: "abc" in Courier at 10 is 3
// * 600 / 1000 * 10 = 18.
TEST(TextWidth, UsesTheFontsOwnGlyphWidths) {
  struct Case {
    std::string text;
    Font font;
    double size, want;
  } cases[] = {
      {"", Font::Helvetica, 12, 0},
      {"abc", Font::Courier, 10, 18},          // 600 per glyph
      {"é東", Font::CourierBold, 10, 12},      // still one glyph each
      {"a", Font::Helvetica, 10, 5.56},        // 556
      {"W", Font::HelveticaBold, 10, 9.44},    // 944
      {"—", Font::Helvetica, 10, 10},          // em dash 1000
      {"i", Font::HelveticaOblique, 10, 2.22}, // 222
  };
  for (const auto& c : cases) EXPECT_NEAR(text_width(c.text, c.font, c.size), c.want, 1e-9) << c.text;
  // The combining accent must not add a width of its own.
  EXPECT_DOUBLE_EQ(text_width("Cafe\xCC\x81", Font::Helvetica, 12), text_width("Café", Font::Helvetica, 12));
}

TEST(PdfCanvas, WritesTextAndInformationThatReadersRecover) {
  SKIP_WITHOUT_POPPLER();
  PdfCanvas c;
  c.set_title("Q&A <notes> — Zoë 東京");
  c.set_author("Velatone");
  c.set_font(Font::Helvetica, 12);
  c.draw_string(72, 700, "Café — 5 € … “quoted”");
  c.set_font(Font::CourierBold, 10);
  c.draw_right_string(540, 680, "Page 2");
  c.line(72, 670, 540, 670);
  c.rect(96, 100, 420, 50);
  c.show_page();
  c.draw_string(72, 700, "second page 東京");
  std::string bytes = c.save();
  ASSERT_EQ(bytes.substr(0, 5), "%PDF-");
  std::string text = testing::pdf_text(bytes);
  EXPECT_NE(text.find("Café — 5 € … “quoted”"), std::string::npos) << text;
  EXPECT_NE(text.find("Page 2"), std::string::npos);
  EXPECT_NE(text.find("second page ??"), std::string::npos);
  EXPECT_EQ(testing::pdf_info(bytes, "Title"), "Q&A <notes> — Zoë 東京");
  EXPECT_EQ(testing::pdf_info(bytes, "Author"), "Velatone");
  EXPECT_EQ(testing::pdf_info(bytes, "Pages"), "2");
  EXPECT_EQ(testing::pdf_info(bytes, "Page size"), "612 x 792 pts (letter)");
}

TEST(PdfCanvas, TitleKeepsControlCharactersAsStored) {
  SKIP_WITHOUT_POPPLER();
  struct Case {
    const char* name;
    // A title with an embedded NUL needs the explicit length, since construction from a plain
    // literal would stop at the NUL.
    std::string title;
    std::string want;
  } cases[] = {
      {"tab and other controls", std::string("a\tb\x01" "c\x1F" "d"), std::string("a\tb\x01" "c\x1F" "d")},
      {"a NUL cannot end the title early", std::string("a\0b", 3), "a\uFFFDb"},
      {"beyond the first plane", "a😀b", "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    PdfCanvas canvas;
    canvas.set_title(c.title);
    EXPECT_EQ(testing::pdf_info(canvas.save(), "Title"), c.want) << c.name;
  }
}

TEST(PdfCanvas, EmptyDocumentStillHasAPage) {
  SKIP_WITHOUT_POPPLER();
  PdfCanvas c;
  EXPECT_EQ(testing::pdf_info(c.save(), "Pages"), "1");
}

// The blank first page counts, and save() right after the last show_page() must not append a
// third.
TEST(PdfCanvas, PageShownWithoutDrawingIsKept) {
  SKIP_WITHOUT_POPPLER();
  PdfCanvas c;
  c.show_page();
  c.draw_string(72, 700, "two");
  c.show_page();
  EXPECT_EQ(testing::pdf_info(c.save(), "Pages"), "2");
}

}  // namespace
}  // namespace velatone::exporters::pdf
