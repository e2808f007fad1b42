/*
 * Compares the plain text export with expected output, from the title and date down to the closing
 * notice. Some tests match the whole text, so a changed blank line fails them; others look for one
 * line or byte sequence.
 */
#include "exporters/text.h"

#include <gtest/gtest.h>

#include "exporters/rows.h"
#include "exporters/sessions.h"

namespace velatone::exporters {
namespace {

using testing::empty_session;
using testing::segment;
using testing::standup;

// A std::string, so that the literals below can be joined to it with +.
const std::string notice(NOTICE);

// The pause is 95.0 - 4.2 = 90.8 s, about 1.51 min, which rounds to 2.
TEST(TextExport, RowsDividersAndNotice) {
  EXPECT_EQ(to_txt(standup()),
            "Standup\n"
            "March 05, 2026 02:07 PM\n"
            "\n"
            "[0:00] Speaker 1: Hello.\n"
            "\n"
            "— 2 min of silence —\n"
            "\n"
            "[1:35] Speaker 2: Back.\n"
            "\n" +
                notice);
}

TEST(TextExport, NoSegmentsGivesTitleDateAndNotice) {
  EXPECT_EQ(to_txt(empty_session()), "Standup\nMarch 05, 2026 02:07 PM\n\n\n" + notice);
}

TEST(TextExport, SummaryBlockKeepsInnerLinesAndTrimsTheEnds) {
  Json s = standup();
  // A single segment leaves no pause, so no divider gets into the expected text.
  s["segments"] = Json::array({segment("S0", 0, 1, "Hi.")});
  s["summary"] = {{"text", "Line one\n\n  Line two  "}};
  EXPECT_EQ(to_txt(s),
            "Standup\nMarch 05, 2026 02:07 PM\n\n"
            "SUMMARY\nLine one\n\n  Line two\n"
            "(Summary written in Velatone. Check it against the transcript.)\n\nTRANSCRIPT\n\n"
            "[0:00] Speaker 1: Hi.\n\n" +
                notice);
}

TEST(TextExport, BlankSummaryIsNoSummary) {
  Json s = standup();
  s["summary"] = {{"text", " \n\t "}};
  std::string out = to_txt(s);
  EXPECT_EQ(out.find("SUMMARY"), std::string::npos);
  EXPECT_EQ(out.find("TRANSCRIPT"), std::string::npos);
  // Equality with the plain export also catches stray blank lines that the two searches would
  // miss.
  EXPECT_EQ(out, to_txt(standup()));
}

TEST(TextExport, MissingNameShowsTheIdAndTextStaysAsWritten) {
  Json s = empty_session("Q&A <notes>");
  s["segments"] = Json::array({segment("S3", 3725, 3726, "a < b & \"c\"")});
  std::string out = to_txt(s);
  // The title has 11 characters; the twelfth is its line break.
  EXPECT_EQ(out.substr(0, 12), "Q&A <notes>\n");
  EXPECT_NE(out.find("\n[1:02:05] S3: a < b & \"c\"\n"), std::string::npos);
}

TEST(TextExport, EmDashIsThreeUtf8Bytes) {
  std::string out = to_txt(standup());
  // Spelled as bytes, the check does not depend on how this source is encoded. The space after
  // \x94 ends the escape, which would otherwise take in a following hex digit.
  EXPECT_NE(out.find("\xE2\x80\x94 2 min of silence \xE2\x80\x94"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.substr(0, 3), "\xEF\xBB\xBF");
}

}  // namespace
}  // namespace velatone::exporters
