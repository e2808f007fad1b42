/*
 * Pins the table of export formats and the lookups into it, then runs each listed exporter on a
 * good record and on damaged copies of it. Callers reach an exporter through find_format, so the
 * tests compare both the table entries and the function pointers they hold.
 */
#include "exporters/formats.h"

#include <gtest/gtest.h>

#include "exporters/docx.h"
#include "exporters/pdf.h"
#include "exporters/professional.h"
#include "exporters/sessions.h"
#include "exporters/text.h"

namespace velatone::exporters {
namespace {

TEST(Formats, FourEntriesInOrderWithTheirMediaTypes) {
  struct Case {
    const char* key;
    const char* mime;
    const char* extension;
  } cases[] = {
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"pdf", "application/pdf", "pdf"},
      {"txt", "text/plain", "txt"},
      {"professional", "application/pdf", "pdf"},
  };
  // Stops the test on a mismatch, because the loop indexes the table by the positions of these
  // cases.
  ASSERT_EQ(FORMATS().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(FORMATS()[i].key, cases[i].key);
    EXPECT_EQ(FORMATS()[i].mime, cases[i].mime);
    EXPECT_EQ(extension(cases[i].key), cases[i].extension);
    // The addresses are compared: the lookup returns a pointer into the table itself, not to a
    // copy.
    EXPECT_EQ(find_format(cases[i].key), &FORMATS()[i]);
  }
  // Three of the keys are their own file extension; professional is the one that differs, as it
  // yields pdf.
  EXPECT_EQ(EXTENSIONS().size(), 1u);
  EXPECT_EQ(find_format("txt")->exporter, &to_txt);
  EXPECT_EQ(find_format("docx")->exporter, &to_docx);
  EXPECT_EQ(find_format("pdf")->exporter, &to_pdf);
  EXPECT_EQ(find_format("professional")->exporter, &to_professional_pdf);
}

TEST(Formats, KeysMatchExactly) {
  // No case folding, trimming or default: an unknown key gives null, which callers must check
  // before using the result.
  for (const char* key : {"PDF", "Txt", "", "pdf ", "../txt", "md"}) EXPECT_EQ(find_format(key), nullptr) << key;
}

TEST(Formats, EveryExporterFailsOnARecordMissingWhatItReads) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(Json&);
  } cases[] = {
      {"no title", [](Json& s) { s.erase("title"); }},
      {"no created", [](Json& s) { s.erase("created"); }},
      {"no speakers", [](Json& s) { s.erase("speakers"); }},
      {"no segments", [](Json& s) { s.erase("segments"); }},
      {"title a number", [](Json& s) { s["title"] = 3; }},
      {"title null", [](Json& s) { s["title"] = nullptr; }},
      {"segment without text", [](Json& s) { s["segments"][0].erase("text"); }},
      {"created no date", [](Json& s) { s["created"] = "soon"; }},
      {"segment ending far before zero", [](Json& s) { s["segments"][0]["end"] = -1e300; }},
      {"pause beyond the time bound", [](Json& s) { s["segments"][0]["end"] = -9.1e15; }},
      {"start beyond the time bound", [](Json& s) { s["segments"][1]["start"] = 1e300; }},
  };
  for (const Format& f : FORMATS()) {
    // The undamaged record must export first; otherwise the failures below would prove nothing
    // about the damage.
    EXPECT_NO_THROW(f.exporter(testing::standup())) << f.key;
    for (const auto& c : cases) {
      // A fresh copy for each case keeps one kind of damage from hiding the next.
      Json s = testing::standup();
      c.spoil(s);
      EXPECT_ANY_THROW(f.exporter(s)) << f.key << ": " << c.name;
    }
  }
}

}  // namespace
}  // namespace velatone::exporters
