/*
 * Checks the professional transcript from its text lines up to the finished PDF. Text is wrapped
 * to a fixed number of characters by wrap_lines, numbered_lines turns the record into lines with
 * optional times, and draw_professional puts them on a cover and numbered pages of 25 slots. The
 * drawing tests use a recording canvas and tell the columns apart by their exact x, so moving a
 * column means changing the number here too. The last test reads a real document back with
 * poppler.
 */
#include "exporters/professional.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "exporters/pdf_reader.h"
#include "exporters/recording_canvas.h"
#include "exporters/rows.h"
#include "exporters/sessions.h"

namespace velatone::exporters {
namespace {

using pdf::Font;
using testing::DrawnText;
using testing::empty_session;
using testing::RecordingCanvas;
using testing::segment;

using Lines = std::vector<std::string>;

}  // namespace

// Must stand in the namespace of NumberedLine and outside the unnamed one: the test library finds
// it by argument-dependent lookup, which does not look into unnamed namespaces. A line without a
// time prints as a dash.
void PrintTo(const NumberedLine& l, std::ostream* os) { *os << "{\"" << l.text << "\", " << l.time.value_or("-") << "}"; }

namespace {

TEST(WrapLines, FillsGreedilyByCharacters) {
  // Leading blanks that overfill a line are used up line by line: six blanks before ab at width 4
  // lose four and leave two, and a tab at width 6 is eight blanks, of which two remain. A word
  // wider than the line starts in the room that is left, so "ab abcdefghij" at width 5 begins with
  // "ab ab".
  struct Case {
    const char* name;
    std::string text;
    int width;
    // Text without any visible character gives no lines at all, not one empty line.
    Lines want;
  } cases[] = {
      {"empty", "", 10, {}},
      {"only white space", " \t\n ", 10, {}},
      {"exact width", "hello world", 11, {"hello world"}},
      {"one short", "hello world", 10, {"hello", "world"}},
      {"inner blanks are kept", "hello  world", 12, {"hello  world"}},
      {"leading blanks stay on the first line", "  indented text", 10, {"  indented", "text"}},
      {"leading blanks of later lines go", "a    b", 3, {"a", "b"}},
      {"leading blanks wider than the line: what is left starts the first line", "      ab", 4, {"  ab"}},
      {"a leading tab wider than the line", "\ta", 6, {"  a"}},
      {"trailing blanks go", "abc   ", 10, {"abc"}},
      {"long word alone", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"long word fills the line it starts on", "ab abcdefghij", 5, {"ab ab", "cdefg", "hij"}},
      {"break after a hyphen between letters", "well-known fact", 8, {"well-", "known", "fact"}},
      {"short hyphenated pieces stay whole", "e-mail address", 8, {"e-mail", "address"}},
      {"long word cut after its last hyphen in the room", "1234-5678-90ab", 8, {"1234-", "5678-", "90ab"}},
      {"hyphens alone are cut at the width", "----------", 4, {"----", "----", "--"}},
      {"tabs to multiples of eight", "a\tb", 20, {"a       b"}},
      {"tab columns restart after a line feed", "ab\tc\nd\te", 40, {"ab      c d       e"}},
      {"line feeds are blanks", "one\n\ntwo", 20, {"one  two"}},
      {"characters, not bytes", "ééé ééé", 3, {"ééé", "ééé"}},
      {"width one", "ab c", 1, {"a", "b", "c"}},
  };
  // Tab stops count from the last line feed: in "ab, tab, c" six blanks bring c to column 8, and
  // after the feed, itself turned into one blank, d needs seven. Widths count characters, so three
  // accented letters of two bytes each fit a width of 3.
  for (const auto& c : cases) EXPECT_EQ(wrap_lines(c.text, c.width), c.want) << c.name;
}

TEST(WrapLines, LongWordAfterTheLeadIn) {
  std::string word(60, 'x');
  // The lead-in is 11 characters: five blanks, the name with its colon, and two blanks. With 43
  // letters the first line holds 54, and the remaining 17 of the 60 go on the next.
  Lines got = wrap_lines("     REP:  " + word, LINE_CHARS);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "     REP:  " + std::string(43, 'x'));
  EXPECT_EQ(got[1], std::string(17, 'x'));
}

TEST(WrapLines, RefusesAWidthBelowOne) {
  // No line could take a character at such a width, so it is refused even though the text is not
  // empty.
  EXPECT_THROW(wrap_lines("abc", 0), std::invalid_argument);
  EXPECT_THROW(wrap_lines("abc", -3), std::invalid_argument);
}

// A record with two known speakers, S0 as Chair and S1 as Rep, and the given segments; the layout
// tests vary it from here.
Json chair_session(std::vector<Json> segments) {
  Json s = empty_session("Board meeting");
  s["speakers"] = {{"S0", "Chair"}, {"S1", "Rep"}};
  s["segments"] = segments;
  return s;
}

TEST(NumberedLines, SpeakerRowsAndSilenceLines) {
  std::string long_text = "This sentence is long enough to need a second line on the numbered page.";
  // The gaps are 2, 300 and 4500 seconds: the first is too short for a line, the others read as 5
  // min and 1 h 15 min. The segment with empty text still gets its line and time, with the blanks
  // after the colon trimmed.
  Json s = chair_session({segment("S0", 5, 6, "Hello there."), segment("S1", 8, 9, ""),
                          segment("S1", 309, 310, long_text), segment("S0", 4810, 4811, "Back.")});
  std::vector<NumberedLine> want = {
      {"     CHAIR:  Hello there.", "0:05"},
      {"     REP:", "0:08"},
      {"          (5 min pause in the recording.)", std::nullopt},
      {"     REP:  This sentence is long enough to need a", "5:09"},
      {"second line on the numbered page.", std::nullopt},
      {"          (1 h 15 min pause in the recording.)", std::nullopt},
      {"     CHAIR:  Back.", "1:20:10"},
  };
  // A time belongs to the first line of a segment; wrapped lines start at the margin and, like
  // silence lines, have none.
  EXPECT_EQ(detail::numbered_lines(s), want);
}

TEST(NumberedLines, NamesAreUpperCasedInFull) {
  Json s = chair_session({segment("S0", 0, 1, "x")});
  s["speakers"]["S0"] = "Straße";
  // The sharp s becomes two letters, so upper-casing can lengthen a name and must come before the
  // line is wrapped.
  EXPECT_EQ(detail::numbered_lines(s).at(0).text, "     STRASSE:  x");
}

// Texts of one page drawn at a given x (left edge), in order.
std::vector<DrawnText> at_x(const RecordingCanvas& c, int page, double x) {
  std::vector<DrawnText> out;
  // The tolerance just absorbs rounding. It has to stay small, as the statement at 106 and the
  // labels at 108 on the cover are two points apart.
  for (const DrawnText& t : c.on_page(page))
    if (std::abs(t.x - x) < 1e-9) out.push_back(t);
  return out;
}

double right_edge(const DrawnText& t) { return t.x + pdf::text_width(t.text, t.font, t.size); }
double centre(const DrawnText& t) { return t.x + pdf::text_width(t.text, t.font, t.size) / 2; }

// Matches the whole text, so looking for "1" does not hit "Page 1". Gives the first match or null;
// the pointer refers to the canvas's own list and must not be used after more is drawn or the
// canvas is gone.
const DrawnText* find_text(const RecordingCanvas& c, int page, const std::string& text) {
  for (const DrawnText& t : c.texts)
    if (t.page == page && t.text == text) return &t;
  return nullptr;
}

// Checks the furniture of one numbered page: header, 25 numbers, rules and
// footer.
void expect_numbered_page(const RecordingCanvas& c, int page, const std::string& short_title, int page_no) {
  const pdf::Color grey{0.45, 0.45, 0.45};
  const DrawnText* title = find_text(c, page, short_title);
  // A failed assertion of this kind leaves just this helper; the calling test goes on.
  ASSERT_NE(title, nullptr) << short_title;
  EXPECT_DOUBLE_EQ(title->x, 72);
  EXPECT_DOUBLE_EQ(title->y, 732);
  EXPECT_EQ(title->font, Font::Courier);
  const DrawnText* number = find_text(c, page, "Page " + std::to_string(page_no));
  ASSERT_NE(number, nullptr);
  // Page number and line numbers are aligned at the right, so their right edges are fixed and
  // their x depends on the digits.
  EXPECT_NEAR(right_edge(*number), 540, 1e-9);
  EXPECT_DOUBLE_EQ(number->y, 732);
  for (int i = 0; i < LINES_PER_PAGE; ++i) {
    const DrawnText* n = find_text(c, page, std::to_string(i + 1));
    ASSERT_NE(n, nullptr) << i + 1;
    EXPECT_NEAR(right_edge(*n), 96, 1e-9);
    // Slots are 24.5 points apart: the first baseline is at 684 and the twenty-fifth at 684 - 24 *
    // 24.5 = 96.
    EXPECT_DOUBLE_EQ(n->y, 684 - i * 24.5);
    EXPECT_EQ(n->fill, grey);
    EXPECT_EQ(n->font, Font::Courier);
    EXPECT_EQ(n->size, 10);
  }
  std::vector<double> rule_x;
  for (const auto& l : c.lines)
    if (l.page == page) {
      rule_x.push_back(l.x1);
      EXPECT_EQ(l.x1, l.x2);
      // The rules run from 18 points above the first baseline to 10 below the last one, at 96.
      EXPECT_DOUBLE_EQ(l.y1, 702);
      EXPECT_DOUBLE_EQ(l.y2, 86);
      EXPECT_EQ(l.stroke, (pdf::Color{0.6, 0.6, 0.6}));
    }
  // Compared in drawing order: the double rule to the left of the text, then the single one at the
  // right.
  EXPECT_EQ(rule_x, (std::vector<double>{104, 107, 542}));
  // The footer is expected to be the last text drawn on its page; drawing anything after it would
  // break this check.
  const DrawnText footer = c.on_page(page).back();
  EXPECT_EQ(footer.text,
            "Professional transcript by Velatone (automated, not certified). Times in the right margin refer to the "
            "recording.");
  EXPECT_NEAR(centre(footer), 306, 1e-9);
  EXPECT_DOUBLE_EQ(footer.y, 40);
  EXPECT_EQ(footer.font, Font::HelveticaOblique);
}

TEST(ProfessionalLayout, NoSegmentsGivesCoverAndOneEmptyNumberedPage) {
  RecordingCanvas c;
  detail::draw_professional(chair_session({}), c);
  // The cover is page index 0, so the numbered page at index 1 prints "Page 2". Even without lines
  // it has all its numbers and rules.
  EXPECT_EQ(c.page, 2);
  expect_numbered_page(c, 1, "Board meeting", 2);
  EXPECT_TRUE(at_x(c, 1, 114).empty());
  EXPECT_EQ(c.title, "Board meeting: transcript");
  EXPECT_EQ(c.author, "Velatone");
}

TEST(ProfessionalLayout, TwentySixLinesGiveTwoNumberedPages) {
  std::vector<Json> segments;
  // One second lies between segments, too short for a silence line, and each text fits on one
  // line, so segments and lines are equal in number.
  for (int i = 0; i < 26; ++i) segments.push_back(segment("S0", i * 2.0, i * 2.0 + 1, "Line " + std::to_string(i)));
  RecordingCanvas c;
  detail::draw_professional(chair_session(segments), c);
  ASSERT_EQ(c.page, 3);
  expect_numbered_page(c, 1, "Board meeting", 2);
  expect_numbered_page(c, 2, "Board meeting", 3);

  std::vector<DrawnText> first = at_x(c, 1, 114);
  ASSERT_EQ(first.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(first[i].text, "     CHAIR:  Line " + std::to_string(i));
    EXPECT_DOUBLE_EQ(first[i].y, 684 - i * 24.5);
    EXPECT_EQ(first[i].font, Font::Courier);
    EXPECT_EQ(first[i].size, 12);
    EXPECT_EQ(first[i].fill, pdf::BLACK);
  }
  std::vector<DrawnText> times = at_x(c, 1, 548);
  ASSERT_EQ(times.size(), 25u);
  EXPECT_EQ(times[3].text, "0:06");
  // The time is set in smaller type, one point above the baseline of its line.
  EXPECT_DOUBLE_EQ(times[3].y, 684 - 3 * 24.5 + 1);
  EXPECT_EQ(times[3].font, Font::Helvetica);
  EXPECT_EQ(times[3].size, 7);

  std::vector<DrawnText> second = at_x(c, 2, 114);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, "     CHAIR:  Line 25");
  EXPECT_DOUBLE_EQ(second[0].y, 684);
}

TEST(ProfessionalLayout, NumberedPagesHoldExactlyTwentyFiveLinesEach) {
  struct Case {
    // The full pages are the edge cases: 25 and 50 lines must not open a further, empty page.
    int lines;
    int numbered_pages;
  } cases[] = {{1, 1}, {25, 1}, {26, 2}, {50, 2}, {51, 3}};
  for (const auto& cs : cases) {
    std::vector<Json> segments;
    for (int i = 0; i < cs.lines; ++i) segments.push_back(segment("S0", i * 2.0, i * 2.0 + 1, "L" + std::to_string(i)));
    RecordingCanvas c;
    detail::draw_professional(chair_session(segments), c);
    ASSERT_EQ(c.page, 1 + cs.numbered_pages) << cs.lines;
    // With the cover at index 0, the index of the last numbered page equals the number of numbered
    // pages.
    std::vector<DrawnText> last = at_x(c, cs.numbered_pages, 114);
    ASSERT_FALSE(last.empty()) << cs.lines;
    EXPECT_EQ(last.back().text, "     CHAIR:  L" + std::to_string(cs.lines - 1)) << cs.lines;
    EXPECT_NE(find_text(c, cs.numbered_pages, "Page " + std::to_string(cs.numbered_pages + 1)), nullptr) << cs.lines;
  }
}

TEST(ProfessionalLayout, ContinuationAndSilenceLinesHaveNoTime) {
  // After the 11 characters of the lead-in, 43 of the 70 letters fit, and 27 go on a second line.
  std::string long_text(70, 'y');
  RecordingCanvas c;
  detail::draw_professional(chair_session({segment("S1", 0, 1, long_text), segment("S0", 400, 401, "Ok.")}), c);
  // Two lines of text, one for the pause of 399 seconds, and the Chair's line make four.
  EXPECT_EQ(at_x(c, 1, 114).size(), 4u);
  std::vector<DrawnText> times = at_x(c, 1, 548);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].text, "0:00");
  EXPECT_DOUBLE_EQ(times[0].y, 685);
  EXPECT_EQ(times[1].text, "6:40");
  // The Chair's line is in the fourth slot, so its time stands at 684 - 73.5 + 1 = 611.5.
  EXPECT_DOUBLE_EQ(times[1].y, 684 - 3 * 24.5 + 1);
}

TEST(ProfessionalLayout, HeaderShortensLongHeadingsButTheCoverKeepsThemWhole) {
  struct Case {
    size_t length;
    bool cut;
  } cases[] = {{48, false}, {49, true}};
  for (const auto& cs : cases) {
    std::string heading;
    // Neighbouring letters differ, so a cut at the wrong place would show in the comparison.
    for (size_t i = 0; heading.size() < cs.length; ++i) heading += static_cast<char>('a' + i % 26);
    Json s = chair_session({});
    s["title"] = heading;
    RecordingCanvas c;
    detail::draw_professional(s, c);
    // A heading of 48 characters is kept; one of 49 becomes its first 45 and an ellipsis, 46 in
    // all.
    std::string want = cs.cut ? heading.substr(0, 45) + "…" : heading;
    EXPECT_NE(find_text(c, 1, want), nullptr) << cs.length;
    EXPECT_NE(find_text(c, 0, text::upper(heading)), nullptr) << "cover heading " << cs.length;
  }
}

TEST(ProfessionalLayout, CoverWithoutOptions) {
  Json s = chair_session({});
  // Zed appears under two ids but is listed once, and names come in the order of their ids, not of
  // the alphabet.
  s["speakers"] = {{"S0", "Zed"}, {"S1", "anna"}, {"S2", "Émile"}, {"S3", "Zed"}};
  // A record without a duration is accepted, and its length reads 0:00.
  s.erase("duration");
  RecordingCanvas c;
  detail::draw_professional(s, c);
  std::vector<DrawnText> cover = c.on_page(0);
  // The second line is 48 points below the heading: 18 for the heading's own line and 30 of space.
  std::vector<std::pair<std::string, double>> want_centred = {
      {"BOARD MEETING", 648}, {"TRANSCRIPT", 600}, {"(from audio recording)", 582}};
  for (size_t i = 0; i < want_centred.size(); ++i) {
    EXPECT_EQ(cover[i].text, want_centred[i].first);
    EXPECT_NEAR(centre(cover[i]), 306, 1e-9);
    EXPECT_DOUBLE_EQ(cover[i].y, want_centred[i].second);
  }
  EXPECT_EQ(cover[0].font, Font::CourierBold);
  EXPECT_EQ(cover[2].font, Font::Courier);
  EXPECT_EQ(cover[2].size, 11);

  std::vector<DrawnText> labels = at_x(c, 0, 108), values = at_x(c, 0, 250);
  std::vector<std::string> label_text, value_text;
  for (const auto& t : labels) label_text.push_back(t.text);
  for (const auto& t : values) value_text.push_back(t.text);
  EXPECT_EQ(label_text, (std::vector<std::string>{"Date of recording:", "Length:", "Speakers:"}));
  EXPECT_EQ(value_text, (std::vector<std::string>{"March 05, 2026 02:07 PM", "0:00", "Zed, anna, Émile"}));
  EXPECT_DOUBLE_EQ(labels[0].y, 542);
  // Three rows 16 points apart put the last at 510, so the next free row, from which the box is
  // placed, is at 494.
  EXPECT_DOUBLE_EQ(labels[2].y, 510);
  // An option that is not given leaves no label behind.
  for (const char* absent : {"Ref. ", "Location:", "Prepared for:"})
    for (const auto& t : cover) EXPECT_EQ(t.text.find(absent), std::string::npos) << absent;

  // The statement box: 24 points under the last row, 10 below the last
  // statement line and 16 above the first.
  std::vector<DrawnText> note = at_x(c, 0, 106);
  ASSERT_GE(note.size(), 3u);
  EXPECT_EQ(note[0].text.substr(0, 28), "NOT A CERTIFIED TRANSCRIPT. ");
  EXPECT_DOUBLE_EQ(note[0].y, 494 - 24);
  EXPECT_EQ(note[0].font, Font::HelveticaOblique);
  ASSERT_EQ(c.rects.size(), 1u);
  // The box is 420 points wide around the page centre at 306, and its text starts 10 points inside
  // the left edge.
  EXPECT_DOUBLE_EQ(c.rects[0].x1, 96);
  EXPECT_DOUBLE_EQ(c.rects[0].x2, 516);
  EXPECT_DOUBLE_EQ(c.rects[0].y1, note.back().y - 10);
  EXPECT_DOUBLE_EQ(c.rects[0].y2, note[0].y + 16);
  std::string statement;
  for (const auto& t : note) statement += t.text + " ";
  // Rejoining the wrapped lines must give the whole statement, so nothing is lost where it breaks.
  EXPECT_EQ(statement, "NOT A CERTIFIED TRANSCRIPT. " + std::string(NOT_CERTIFIED) + " ");
}

TEST(ProfessionalLayout, CoverWithAllOptions) {
  Json s = chair_session({});
  s["speakers"] = Json::object();
  // Fractions of a second are cut, not rounded: 3725.9 reads as 1:02:05.
  s["duration"] = 3725.9;
  s["professional"] = {{"title", "Smith v. Jones"},
                       {"reference", "2026-CV-0042"},
                       {"kind", "deposition of J. Smith"},
                       {"location", "   "},
                       {"prepared_for", "Law office of Jane Doe, 100 Main Street, Springfield, Illinois"}};
  RecordingCanvas c;
  detail::draw_professional(s, c);
  std::vector<DrawnText> cover = c.on_page(0);
  EXPECT_EQ(cover[0].text, "SMITH V. JONES");
  EXPECT_EQ(cover[1].text, "Ref. 2026-CV-0042");
  // The reference sits between heading and kind: 648 - 18 - 6 = 624. The kind line then follows at
  // 624 - 18 - 30 = 576, lower than on a cover without a reference.
  EXPECT_DOUBLE_EQ(cover[1].y, 648 - 18 - 6);
  EXPECT_EQ(cover[1].font, Font::Courier);
  EXPECT_EQ(cover[2].text, "TRANSCRIPT OF DEPOSITION OF J. SMITH");
  EXPECT_DOUBLE_EQ(cover[2].y, 624 - 18 - 30);

  std::vector<std::string> label_text, value_text;
  for (const auto& t : at_x(c, 0, 108)) label_text.push_back(t.text);
  for (const auto& t : at_x(c, 0, 250)) value_text.push_back(t.text);
  EXPECT_EQ(label_text,
            (std::vector<std::string>{"Date of recording:", "Length:", "Location:", "Speakers:", "Prepared for:"}));
  // There is one value more than labels because the last one wraps onto a second row. A location
  // of blanks keeps its row with an empty value, unlike one that is not given, and an empty
  // speaker list reads "None identified".
  EXPECT_EQ(value_text, (std::vector<std::string>{"March 05, 2026 02:07 PM", "1:02:05", "", "None identified",
                                                  "Law office of Jane Doe, 100 Main Street,", "Springfield, Illinois"}));
  // The title from the options replaces the record's in the document information and the page
  // header, both as written; the cover alone puts it in capitals.
  EXPECT_EQ(c.title, "Smith v. Jones: transcript");
  EXPECT_NE(find_text(c, 1, "Smith v. Jones"), nullptr);
}

TEST(ProfessionalLayout, MalformedRecordsFail) {
  Json no_speakers = chair_session({});
  no_speakers.erase("speakers");
  Json no_title = chair_session({});
  no_title.erase("title");
  Json options_not_object = chair_session({});
  // The options must be an object; a plain string is an error and is not ignored.
  options_not_object["professional"] = "yes";
  for (const Json& s : {no_speakers, no_title, options_not_object}) {
    RecordingCanvas c;
    EXPECT_ANY_THROW(detail::draw_professional(s, c)) << s.dump();
  }
  Json titled_by_options = no_title;
  // A title in the options is enough on its own, so the record's title is required just when the
  // options give none.
  titled_by_options["professional"] = {{"title", "From options"}};
  RecordingCanvas c;
  EXPECT_NO_THROW(detail::draw_professional(titled_by_options, c));
}

TEST(ProfessionalExport, ReadsBackAsCoverAndNumberedPages) {
  SKIP_WITHOUT_POPPLER();
  std::vector<Json> segments;
  // Thirty lines fill one page of 25 and put five on the next, which with the cover makes three
  // pages.
  for (int i = 0; i < 30; ++i) segments.push_back(segment("S0", i * 2.0, i * 2.0 + 1, "Line " + std::to_string(i)));
  Json s = chair_session(segments);
  s["professional"] = {{"kind", "hearing"}};
  std::string bytes = to_professional_pdf(s);
  EXPECT_EQ(testing::pdf_info(bytes, "Pages"), "3");
  EXPECT_EQ(testing::pdf_info(bytes, "Title"), "Board meeting: transcript");
  EXPECT_EQ(testing::pdf_info(bytes, "Author"), "Velatone");
  // Layout mode keeps what stands side by side on the page in one line of output, which the check
  // for a slot number directly before its text depends on.
  std::string text = testing::pdf_text(bytes, true);
  std::vector<std::string> pages;
  // Each page ends in a form feed, so collecting the text before each one misses no page.
  for (size_t from = 0, ff; (ff = text.find('\f', from)) != std::string::npos; from = ff + 1)
    pages.push_back(text::collapse_ws(text.substr(from, ff - from)));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("BOARD MEETING"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("TRANSCRIPT OF HEARING"), std::string::npos);
  EXPECT_NE(pages[0].find("NOT A CERTIFIED TRANSCRIPT."), std::string::npos);
  EXPECT_NE(pages[1].find("Page 2"), std::string::npos) << pages[1];
  EXPECT_NE(pages[1].find("CHAIR: Line 0"), std::string::npos);
  EXPECT_NE(pages[1].find("CHAIR: Line 24"), std::string::npos);
  EXPECT_EQ(pages[1].find("Line 25"), std::string::npos);
  EXPECT_NE(pages[2].find("Page 3"), std::string::npos);
  EXPECT_NE(pages[2].find("CHAIR: Line 29"), std::string::npos);
  // The last segment starts at 29 * 2 = 58 seconds.
  EXPECT_NE(pages[2].find("0:58"), std::string::npos);
  EXPECT_NE(pages[2].find("1 CHAIR: Line 25"), std::string::npos);
  // With no text in the last slots, their numbers follow each other directly once white space is
  // collapsed.
  EXPECT_NE(pages[2].find("24 25"), std::string::npos) << "empty slots are numbered too";
}

}  // namespace
}  // namespace velatone::exporters
