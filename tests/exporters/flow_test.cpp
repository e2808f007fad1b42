/*
 * Turns markup into styled runs and lays out flows of paragraphs and spacers, checking both by
 * exact comparison. The layout tests pass a flow to build with a canvas that records each drawn
 * text with its position, font, size, fill and page, then compare those records with the frame
 * that page_frame gives for the same canvas. Heights count upwards from the foot of the page, so a
 * later line has a smaller y.
 */
#include "exporters/flow.h"

#include <gtest/gtest.h>

#include "exporters/recording_canvas.h"

namespace velatone::exporters::pdf {
namespace {

using testing::DrawnText;
using testing::RecordingCanvas;

// The markup colour #777777 as fractions of one: 0x77 is 119, so each channel is 119/255, about
// 0.467.
const Color GREY{0x77 / 255.0, 0x77 / 255.0, 0x77 / 255.0};

TEST(Markup, RunsCarryBoldItalicAndColour) {
  struct Case {
    const char* markup;
    // A run is given as text, bold, italic, colour; what is left out means plain black text.
    std::vector<TextRun> want;
  } cases[] = {
      {"plain", {{"plain"}}},
      {"<b>Ann</b> <font color='#777777'>[0:05]</font> hi &amp; bye",
       {{"Ann", true}, {" "}, {"[0:05]", false, false, GREY}, {" hi & bye"}}},
      {"<i><font color='#777777'>— 2 min —</font></i>", {{"— 2 min —", false, true, GREY}}},
      {"<b><i>both</i></b>", {{"both", true, true}}},
      {"&lt;b&gt; &quot;q&quot; &apos;a&apos; > alone", {{"<b> \"q\" 'a' > alone"}}},
      {"a<b></b>b<font color=\"#000000\">c</font>", {{"abc"}}},
      {"Cafe\xCC\x81", {{"Café"}}},
      {"", {}},
  };
  // Neighbouring runs of the same look come out as one: the empty bold pair leaves nothing behind
  // and #000000 is the default colour, so a, b and c join as abc. A combining accent is composed
  // with its letter, and empty markup gives no runs at all.
  for (const auto& c : cases) EXPECT_EQ(make_paragraph(c.markup, style("BodyText")).runs, c.want) << c.markup;
}

TEST(Markup, RefusesWhatIsNotWellFormed) {
  // Tags must close in reverse order of opening, a colour needs a hash and six digits, and a bare
  // ampersand or an unknown entity is an error. A bare greater-than sign is accepted, as the cases
  // above show.
  for (const char* bad : {"<b>open", "close</b>", "<b><i>x</b></i>", "<u>x</u>", "&nbsp;", "a & b", "<b",
                          "<font color='red'>x</font>", "<font size='3'>x</font>", "<font color='#77777'>x</font>",
                          "<font color='#777777>x</font>", "</>"})
    EXPECT_THROW(make_paragraph(bad, style("Normal")), MarkupError) << bad;
}

TEST(StyleSheet, HasTheFourNamedStyles) {
  for (const char* name : {"Normal", "BodyText", "Title", "Heading2"}) EXPECT_EQ(style(name).name, name);
  // An unknown name throws; there is no fallback style.
  EXPECT_THROW(style("Heading1"), std::out_of_range);
}

std::vector<Flowable> one(const std::string& markup, const char* style_name = "BodyText") {
  std::vector<Flowable> flow;
  flow.push_back(make_paragraph(markup, style(style_name)));
  return flow;
}

// Measures with the font and size the text was drawn in, so bold and plain pieces each get their
// own widths.
double width_of(const DrawnText& t) { return text_width(t.text, t.font, t.size); }

TEST(FlowLayout, BreaksAtBlanksWithinTheFrame) {
  std::string words;
  // Each word, the last one too, is followed by a blank, so putting one blank after each drawn
  // line must give this string back exactly.
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  RecordingCanvas c;
  build(one(words), c);
  Frame f = page_frame(c);
  ASSERT_GT(c.texts.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < c.texts.size(); ++i) {
    const DrawnText& t = c.texts[i];
    EXPECT_DOUBLE_EQ(t.x, f.left);
    EXPECT_LE(width_of(t), f.width + 1e-6);
    if (i + 1 < c.texts.size()) {
      // greedy: the next line's first word would not have fitted here
      std::string next_word = c.texts[i + 1].text.substr(0, c.texts[i + 1].text.find(' '));
      EXPECT_GT(width_of(t) + text_width(" " + next_word, t.font, t.size), f.width);
      // Consecutive baselines lie exactly one leading apart.
      EXPECT_NEAR(t.y - c.texts[i + 1].y, style("BodyText").leading, 1e-9);
    }
    joined += t.text + " ";
  }
  EXPECT_EQ(joined, words);
  // When build returns, page is the number of pages, while drawn texts carry a page index that
  // starts at 0.
  EXPECT_EQ(c.page, 1);
}

TEST(FlowLayout, CutsAWordWiderThanTheFrame) {
  RecordingCanvas c;
  // The long word does not fill up the line that holds "start" but begins a new one. Five full
  // lines take 465 of its 500 characters, and the last 35 leave room for "end" on the same line.
  build(one("start " + std::string(500, 'x') + " end"), c);
  Frame f = page_frame(c);
  std::string joined;
  for (const DrawnText& t : c.texts) {
    EXPECT_LE(width_of(t), f.width + 1e-6);
    joined += t.text + "|";
  }
  // 'x' is 5 points wide at 10 points: 93 fit on a line of 468 points
  EXPECT_EQ(joined, "start|" + std::string(93, 'x') + "|" + std::string(93, 'x') + "|" + std::string(93, 'x') + "|" +
                        std::string(93, 'x') + "|" + std::string(93, 'x') + "|" + std::string(35, 'x') + " end|");
}

TEST(FlowLayout, ParagraphTallerThanAPageGoesOnToTheNextPages) {
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "w" + std::to_string(i) + " ";
  RecordingCanvas c;
  build(one(words), c);
  Frame f = page_frame(c);
  EXPECT_GE(c.page, 3);
  std::string joined;
  for (const DrawnText& t : c.texts) {
    EXPECT_GE(t.y, f.bottom);
    EXPECT_LE(t.y, f.bottom + f.height);
    joined += t.text + " ";
  }
  // No word is lost or drawn twice where the paragraph is split between pages.
  EXPECT_EQ(joined, words);
  for (int p = 1; p < c.page; ++p)
    EXPECT_DOUBLE_EQ(c.on_page(p).front().y, c.on_page(0).front().y) << "page " << p << " starts at the top";
}

TEST(FlowLayout, BoldNameThenPlainTextOnOneLine) {
  RecordingCanvas c;
  build(one("<b>Ann</b> <font color='#777777'>[0:05]</font> hi"), c);
  // Three texts, not five: the blanks between the pieces are not drawn, they just move the next x.
  ASSERT_EQ(c.texts.size(), 3u);
  const double size = 10;
  EXPECT_EQ(c.texts[0].text, "Ann");
  EXPECT_EQ(c.texts[0].font, Font::HelveticaBold);
  EXPECT_EQ(c.texts[1].text, "[0:05]");
  EXPECT_EQ(c.texts[1].fill, GREY);
  // The blank after the name is outside the bold tag, so it is measured in plain Helvetica; a bold
  // blank counts as a different run.
  EXPECT_DOUBLE_EQ(c.texts[1].x, 72 + text_width("Ann", Font::HelveticaBold, size) +
                                     text_width(" ", Font::Helvetica, size));
  EXPECT_EQ(c.texts[2].text, "hi");
  EXPECT_EQ(c.texts[2].fill, BLACK);
  EXPECT_DOUBLE_EQ(c.texts[2].x, c.texts[1].x + text_width("[0:05] ", Font::Helvetica, size));
}

TEST(FlowLayout, TitleIsCentredAndSpacersMoveTheNextParagraph) {
  std::vector<Flowable> flow;
  flow.push_back(make_paragraph("Title text", style("Title")));
  flow.push_back(make_paragraph("one", style("Normal")));
  flow.push_back(Spacer{1, 14});
  flow.push_back(make_paragraph("two", style("Normal")));
  RecordingCanvas c;
  build(flow, c);
  ASSERT_EQ(c.texts.size(), 3u);
  // 306 is half of the page width of 612 points.
  EXPECT_NEAR(c.texts[0].x + width_of(c.texts[0]) / 2, 306, 1e-9);
  // The distance is the spacer's height plus one leading, so the Normal style adds no space of its
  // own between paragraphs.
  EXPECT_NEAR(c.texts[1].y - c.texts[2].y, 14 + style("Normal").leading, 1e-9);
  EXPECT_EQ(c.page, 1);
}

TEST(FlowLayout, SpacerThatDoesNotFitEndsThePage) {
  std::vector<Flowable> flow;
  flow.push_back(make_paragraph("top", style("Normal")));
  flow.push_back(Spacer{1, 640});
  flow.push_back(Spacer{1, 20});
  flow.push_back(make_paragraph("next", style("Normal")));
  RecordingCanvas c;
  build(flow, c);
  ASSERT_EQ(c.texts.size(), 2u);
  // Index 1 is the second page.
  EXPECT_EQ(c.texts[1].page, 1);
  EXPECT_DOUBLE_EQ(c.texts[1].y, c.texts[0].y) << "the second spacer is not carried onto the new page";
}

TEST(FlowLayout, EmptyFlowGivesOneEmptyPage) {
  RecordingCanvas c;
  // A page is begun even when there is nothing to draw, so the document never ends up without
  // pages.
  build({}, c);
  EXPECT_TRUE(c.texts.empty());
  EXPECT_EQ(c.page, 1);
}

}  // namespace
}  // namespace velatone::exporters::pdf
