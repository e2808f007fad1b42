/*
 * Tests the DOCX export from session record to finished package, at two depths. The DocxExport
 * tests pass to_docx output through read_back, which runs python-docx in a child process and
 * returns paragraphs as JSON to compare with para and run values; they are skipped without that
 * reader. The DocxPackage tests need no Python: they look at the raw bytes or at XML taken out by
 * zip_entry. The last test calls the document writer directly.
 */
#include "exporters/docx.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "common/process.h"
#include "exporters/docx_writer.h"
#include "exporters/rows.h"
#include "exporters/sessions.h"
#include "support/temp_dir.h"

namespace velatone::exporters {
namespace {

using testing::empty_session;
using testing::segment;
using testing::standup;

// One entry of a ZIP package held in memory; fails the test when absent.
std::string zip_entry(const std::string& package, const char* name) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer. It reads straight from package, which must
  // therefore outlive the archive.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    // Opening passes ownership of the source to the archive only on success, so a failed open
    // leaves it to be freed here.
    if (src) zip_source_free(src);
    // ADD_FAILURE records the failure and carries on, which suits a function that returns a value;
    // the fatal macros need a void return.
    ADD_FAILURE() << "not a ZIP package";
    return {};
  }
  std::string out;
  zip_stat_t st;
  if (zip_stat(archive, name, 0, &st) == 0) {
    zip_file_t* f = zip_fopen(archive, name, 0);
    out.resize(st.size);
    // A short read counts as a failure too. The size is cast to the signed type because zip_fread
    // returns -1 on error.
    if (!f || zip_fread(f, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) ADD_FAILURE() << name;
    if (f) zip_fclose(f);
  } else {
    ADD_FAILURE() << "no " << name << " in the package";
  }
  zip_close(archive);
  return out;
}

// What a real word-processor reader (python-docx) sees: each paragraph's
// style name and runs as [text, bold, italic]. Skips when the reader is
// absent.
const char* READER = R"(
import sys, json, zipfile
from xml.dom import minidom
import docx
path = sys.argv[1]
with zipfile.ZipFile(path) as z:
    assert z.testzip() is None
    for name in z.namelist():
        if name.endswith(".xml") or name.endswith(".rels"):
            minidom.parseString(z.read(name))
d = docx.Document(path)
print(json.dumps([{"style": p.style.name, "runs": [[r.text, bool(r.bold), bool(r.italic)] for r in p.runs]}
                  for p in d.paragraphs]))
)";

// The first Python that has python-docx: Debian's package installs it for
// the system interpreter, which another python3 on PATH may hide.
const std::string& reader_python() {
  // The static is initialised once, so the interpreters are probed a single time per test process.
  // An empty string means none was found, which SetUp turns into a skip.
  static const std::string python = [] {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      try {
        // A candidate that starts but cannot import docx returns a nonzero status, and one that
        // cannot start throws; both lead on to the next candidate.
        if (run_process({candidate, "-c", "import docx"}).status == 0) return std::string(candidate);
      } catch (const ProcessStartError&) {
      }
    }
    return std::string();
  }();
  return python;
}

// READER exits with an error if a checksum is wrong or an XML part does not parse, so a damaged
// package fails here before any paragraph is compared. The empty array returned then keeps the
// caller from parsing missing output.
Json read_back(const std::string& package) {
  velatone::testing::TempDir dir;
  auto path = dir.path() / "export.docx";
  velatone::testing::write_text(path, package);
  ProcessResult r = run_process({reader_python(), "-c", READER, path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? parse_json(r.out) : Json::array();
}

// The runs as a list whatever their count: a braced list of one Json is
// a copy of that one for some compilers.
Json para(const char* style, std::initializer_list<Json> runs) {
  Json list = Json::array();
  for (const Json& r : runs) list.push_back(r);
  return {{"style", style}, {"runs", list}};
}
// The order text, bold, italic must match the list READER prints for each run.
Json run(const std::string& text, bool bold = false, bool italic = false) { return Json::array({text, bold, italic}); }

class DocxExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (reader_python().empty()) GTEST_SKIP() << "python3 with python-docx is not installed; run scripts/setup";
  }
};

// A segment becomes one paragraph of three runs: bold speaker, italic time, plain text. The two
// blanks that separate them belong to the first two runs. The long pause gets a paragraph of its
// own.
TEST_F(DocxExport, RealReaderSeesHeadingsRowsAndNotice) {
  Json want = Json::array({
      para("Title", {run("Standup")}),
      para("Normal", {run("March 05, 2026 02:07 PM")}),
      para("Normal", {run("Speaker 1  ", true), run("[0:00]  ", false, true), run("Hello.")}),
      para("Normal", {run("— 2 min of silence —", false, true)}),
      para("Normal", {run("Speaker 2  ", true), run("[1:35]  ", false, true), run("Back.")}),
      para("Normal", {run(std::string(NOTICE), false, true)}),
  });
  EXPECT_EQ(read_back(to_docx(standup())), want);
}

// The summary text splits into three lines; the empty one is dropped and "  Line two  " loses its
// outer blanks. With a summary present, the Transcript heading appears even though there are no
// segments.
TEST_F(DocxExport, SummaryBlockMakesOneParagraphPerNonEmptyLine) {
  Json s = empty_session();
  s["summary"] = {{"text", "Line one\n\n  Line two  "}};
  Json want = Json::array({
      para("Title", {run("Standup")}),
      para("Normal", {run("March 05, 2026 02:07 PM")}),
      para("Heading 1", {run("Summary")}),
      para("Normal", {run("Line one")}),
      para("Normal", {run("Line two")}),
      para("Normal", {run(std::string(SUMMARY_NOTE), false, true)}),
      para("Heading 1", {run("Transcript")}),
      para("Normal", {run(std::string(NOTICE), false, true)}),
  });
  EXPECT_EQ(read_back(to_docx(s)), want);
}

// Each text is used as title, speaker name and segment text at once, so all three paths must
// escape and filter alike. In the forbidden characters case, the length 7 covers four letters and
// three controls, and the added bytes EF BF BF encode U+FFFF.
TEST_F(DocxExport, TextReadsBackUnchanged) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"markup characters", "<b>Q&A</b> \"x\" 'y' &amp;", "<b>Q&A</b> \"x\" 'y' &amp;"},
      {"leading, doubled and trailing blanks", "  two  blanks  ", "  two  blanks  "},
      {"line feeds and tabs", "one\ntwo\r\nthree\tfour", "one\ntwo\nthree\tfour"},
      {"characters XML forbids are left out", std::string("a\x01" "b\x0B" "c\x1F" "d", 7) + "\xEF\xBF\xBF", "abcd"},
      {"non-Latin text", "Zoë 東京 😀", "Zoë 東京 😀"},
  };
  for (const auto& c : cases) {
    Json s = empty_session(c.text);
    s["speakers"] = {{"S0", c.text}};
    s["segments"] = Json::array({segment("S0", 0, 1, c.text)});
    Json got = read_back(to_docx(s));
    // The four paragraphs are title, date, segment and notice. This check is fatal because the
    // lines below index into the array, which is empty when reading back failed.
    ASSERT_EQ(got.size(), 4u) << c.name;
    EXPECT_EQ(got[0]["runs"][0][0], c.want) << c.name;
    EXPECT_EQ(got[2]["runs"][0][0], c.want + "  ") << c.name;
    EXPECT_EQ(got[2]["runs"][2][0], c.want) << c.name;
  }
}

// Word processors may drop outer blanks from a text element without xml:space="preserve", so the
// attribute itself is checked in the XML. The date has only single inner blanks and is expected
// without it.
TEST(DocxPackage, BlanksAreKeptForStrictReaders) {
  Json s = empty_session(" Title");
  s["speakers"] = {{"S0", "Ann"}};
  s["segments"] = Json::array({segment("S0", 0, 1, "a  b")});
  std::string xml = zip_entry(to_docx(s), "word/document.xml");
  EXPECT_NE(xml.find("<w:t xml:space=\"preserve\"> Title</w:t>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<w:t xml:space=\"preserve\">Ann  </w:t>"), std::string::npos);
  EXPECT_NE(xml.find("<w:t xml:space=\"preserve\">a  b</w:t>"), std::string::npos);
  EXPECT_NE(xml.find("<w:t>March 05, 2026 02:07 PM</w:t>"), std::string::npos);
}

TEST(DocxPackage, HoldsTheRequiredParts) {
  std::string package = to_docx(standup());
  for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                           "word/styles.xml"})
    EXPECT_FALSE(zip_entry(package, part).empty()) << part;
  EXPECT_EQ(to_docx(standup()), package) << "the same record gives the same bytes";
}

// ZIP headers store local time without a zone, so a timestamp converted through TZ would make the
// bytes differ between machines.
TEST(DocxPackage, EntryTimesAreTheSameInEveryTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string before = saved ? saved : "";
  std::vector<std::string> packages;
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "JST-9", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    setenv("TZ", zone, 1);
    tzset();
    packages.push_back(to_docx(standup()));
  }
  // The environment is shared with the other tests in the process, so TZ is put back before
  // anything is compared. A variable that was unset is removed again, not left empty.
  if (saved) setenv("TZ", before.c_str(), 1); else unsetenv("TZ");
  tzset();
  for (size_t i = 1; i < packages.size(); ++i) EXPECT_EQ(packages[i], packages[0]) << "zone #" << i;
  // The first local header: DOS time 00:00:00 and date 1980-01-01.
  const std::string& p = packages[0];
  ASSERT_GT(p.size(), 14u);
  EXPECT_EQ(p.substr(0, 4), std::string("PK\x03\x04"));
  // ZIP fields are little-endian. The casts to unsigned char stop bytes from 0x80 up from being
  // sign-extended where char is signed.
  auto u16 = [&](size_t at) { return static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8; };
  EXPECT_EQ(u16(10), 0);
  // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day from bit 0, so
  // 1980-01-01 is 0 + 32 + 1 = 33.
  EXPECT_EQ(u16(12), (1 << 5) | 1);
}

TEST(DocxPackage, NoSummaryMeansNoHeadingsAndEmptyTranscriptKeepsTheOutline) {
  std::string xml = zip_entry(to_docx(empty_session()), "word/document.xml");
  EXPECT_EQ(xml.find("Heading1"), std::string::npos);
  size_t paragraphs = 0;
  // The closing bracket in the pattern keeps <w:pPr> from being counted as a paragraph.
  for (size_t at = xml.find("<w:p>"); at != std::string::npos; at = xml.find("<w:p>", at + 1)) ++paragraphs;
  EXPECT_EQ(paragraphs, 3u) << "title, date and notice";
}

// Levels past either end must throw: 2 is too high and -1 is negative.
TEST(DocxWriter, RefusesUnknownHeadingLevels) {
  docx::Document doc;
  EXPECT_THROW(doc.add_heading("x", 2), std::invalid_argument);
  EXPECT_THROW(doc.add_heading("x", -1), std::invalid_argument);
}

}  // namespace
}  // namespace velatone::exporters
