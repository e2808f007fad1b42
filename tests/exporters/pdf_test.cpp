/*
 * Checks the plain PDF export in two stages. The flow built from a record is flattened to text
 * lines and compared whole, which needs no PDF tools; then finished documents are read back with
 * poppler for their text, information fields and page count. Tests of the second kind are skipped,
 * or cut short, where poppler is not installed.
 */
#include "exporters/pdf.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "exporters/formats.h"
#include "exporters/pdf_reader.h"
#include "exporters/professional.h"
#include "exporters/rows.h"
#include "exporters/sessions.h"

namespace velatone::exporters {
namespace {

using testing::empty_session;
using testing::segment;
using testing::standup;

// The flow as "Style: markup" and "spacer H" lines.
std::vector<std::string> outline(const std::vector<pdf::Flowable>& flow) {
  std::vector<std::string> out;
  for (const pdf::Flowable& item : flow) {
    // The item is either a paragraph or a spacer, so the other branch can take the spacer without
    // a test. Its height is cut to a whole number for printing.
    if (const auto* p = std::get_if<pdf::Paragraph>(&item))
      out.push_back(p->style->name + ": " + p->markup);
    else
      out.push_back("spacer " + std::to_string(static_cast<int>(std::get<pdf::Spacer>(item).height)));
  }
  return out;
}

// The closing line of each flow, in grey italics.
const std::string notice = "BodyText: <i><font color='#777777'>" + std::string(NOTICE) + "</font></i>";

TEST(PdfFlow, RowsDividersSpacersAndNotice) {
  // The second row starts at 1:35, so the gap before it is at most 95 seconds and is rounded to 2
  // min. Each speaker row is followed by a spacer of 4, the silence line is not, and a spacer of
  // 10 sets off the notice.
  std::vector<std::string> want = {
      "Title: Standup",
      "Normal: March 05, 2026 02:07 PM",
      "spacer 14",
      "BodyText: <b>Speaker 1</b> <font color='#777777'>[0:00]</font> Hello.",
      "spacer 4",
      "BodyText: <i><font color='#777777'>— 2 min of silence —</font></i>",
      "BodyText: <b>Speaker 2</b> <font color='#777777'>[1:35]</font> Back.",
      "spacer 4",
      "spacer 10",
      notice,
  };
  EXPECT_EQ(outline(detail::pdf_flow(standup())), want);
}

TEST(PdfFlow, SummaryBlockSkipsBlankLines) {
  Json s = empty_session();
  // The summary is split at line feeds; lines that are empty or just blanks give no paragraph, and
  // the others are trimmed. The Transcript heading appears together with a summary, as the flow
  // without one above has no headings.
  s["summary"] = {{"text", "First & foremost\n\n   \n  <second>  "}};
  std::vector<std::string> want = {
      "Title: Standup",
      "Normal: March 05, 2026 02:07 PM",
      "spacer 14",
      "Heading2: Summary",
      "BodyText: First &amp; foremost",
      "BodyText: &lt;second&gt;",
      "BodyText: <i><font color='#777777'>" + std::string(SUMMARY_NOTE) + "</font></i>",
      "Heading2: Transcript",
      "spacer 10",
      notice,
  };
  EXPECT_EQ(outline(detail::pdf_flow(s)), want);
}

TEST(PdfFlow, RecordTextIsEscapedAndShowsAsWritten) {
  Json s = empty_session("Q&A <notes>");
  s["speakers"] = {{"S0", "R&D <lead>"}};
  s["segments"] = Json::array({segment("S0", 0, 1, "a<b && c>d 'x' \"y\"")});
  std::vector<pdf::Flowable> flow = detail::pdf_flow(s);
  // Index 3 is the first row: title, date and spacer come before it.
  std::vector<std::string> lines = outline(flow);
  EXPECT_EQ(lines[0], "Title: Q&amp;A &lt;notes&gt;");
  EXPECT_EQ(lines[3],
            "BodyText: <b>R&amp;D &lt;lead&gt;</b> <font color='#777777'>[0:00]</font> a&lt;b &amp;&amp; c&gt;d 'x' \"y\"");
  const auto& title = std::get<pdf::Paragraph>(flow[0]);
  // The markup holds the escaped form while the runs hold the decoded text, so the reader sees
  // what the record says.
  EXPECT_EQ(title.runs.at(0).text, "Q&A <notes>");
  const auto& row = std::get<pdf::Paragraph>(flow[3]);
  EXPECT_EQ(row.runs.at(0).text, "R&D <lead>");
  // The last run keeps the blank that separates it from the time.
  EXPECT_EQ(row.runs.back().text, " a<b && c>d 'x' \"y\"");
}

TEST(PdfFlow, EscapeReplacesOnlyTheThreeMarkupCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a&b", "a&amp;b"}, {"<x>", "&lt;x&gt;"}, {"&amp;", "&amp;amp;"}, {"'\"", "'\""}, {"", ""}};
  // An ampersand that already begins an entity is escaped again, so text must pass through escape
  // exactly once. Quotes stay as they are.
  for (const auto& c : cases) EXPECT_EQ(detail::escape(c.in), c.want) << c.in;
}

// The reader returns line breaks where the page has them; collapsing white space lets a wrapped
// sentence be found as one string.
std::string collapsed(const std::string& s) { return text::collapse_ws(s); }

TEST(PdfExport, ReadsBackWithItsTitleAndRows) {
  SKIP_WITHOUT_POPPLER();
  Json s = standup();
  s["title"] = "Q&A <notes>";
  // The two lines become two paragraphs, which read as one sentence after the other once
  // collapsed.
  s["summary"] = {{"text", "Budget agreed.\nNext: hiring."}};
  std::string bytes = to_pdf(s);
  std::string text = collapsed(testing::pdf_text(bytes));
  for (std::string want : {std::string("Q&A <notes>"), std::string("March 05, 2026 02:07 PM"), std::string("Summary"),
                           std::string("Budget agreed. Next: hiring."), std::string("Transcript"),
                           std::string("Speaker 1 [0:00] Hello."), std::string("— 2 min of silence —"),
                           std::string("Speaker 2 [1:35] Back."), collapsed(std::string(NOTICE))})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(testing::pdf_info(bytes, "Title"), "Q&A <notes>");
  EXPECT_EQ(testing::pdf_info(bytes, "Page size"), "612 x 792 pts (letter)");
  EXPECT_EQ(testing::pdf_info(bytes, "Pages"), "1");
}

// The document information holds at most 65,535 bytes of UTF-8: a longer
// title is shortened there, at a character boundary, and the export goes on.
TEST(PdfExport, ATitleTooLongForTheDocumentInformationIsShortenedThere) {
  struct Case {
    const char* name;
    std::string title;
    std::string info;  // the information entry's title
  };
  std::string accented;
  // The accented letter takes two bytes, so this is 80,000 bytes. The limit of 65,535 is odd and
  // would split a character, so the cut falls at 65,534, which is 32,767 whole letters.
  for (int i = 0; i < 40000; ++i) accented += "\u00e9";
  const Case cases[] = {
      {"one byte too long", std::string(65536, 'a'), std::string(65535, 'a')},
      {"cut inside a character", accented, accented.substr(0, 65534)},
  };
  for (const Case& c : cases) {
    // The professional export adds a suffix to its title, but these titles fill the limit alone,
    // so the same shortened text is expected from both.
    for (Exporter exporter : {&to_pdf, &to_professional_pdf}) {
      Json s = standup();
      s["title"] = c.title;
      std::string bytes;
      ASSERT_NO_THROW(bytes = exporter(s)) << c.name;
      // That the export does not throw is checked even without poppler; just the reading back
      // needs it.
      if (!::velatone::testing::poppler_available()) continue;
      EXPECT_EQ(testing::pdf_info(bytes, "Title"), c.info) << c.name;
    }
  }
}

TEST(PdfExport, LongTranscriptFlowsOverManyPages) {
  SKIP_WITHOUT_POPPLER();
  std::string bytes = to_pdf(testing::long_session(300));
  EXPECT_GT(std::stoi(testing::pdf_info(bytes, "Pages")), 5);
  std::string text = collapsed(testing::pdf_text(bytes));
  size_t first = text.find("Line 0:"), last = text.find("Line 299:");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(last, std::string::npos);
  // The segments keep their order across the page breaks.
  EXPECT_LT(first, last);
  EXPECT_NE(text.find(collapsed(std::string(NOTICE))), std::string::npos);
}

}  // namespace
}  // namespace velatone::exporters
