#include "exporters/formats.h"

#include <gtest/gtest.h>

#include "exporters/docx.h"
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
  ASSERT_EQ(FORMATS().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(FORMATS()[i].key, cases[i].key);
    EXPECT_EQ(FORMATS()[i].mime, cases[i].mime);
    EXPECT_EQ(extension(cases[i].key), cases[i].extension);
    EXPECT_EQ(find_format(cases[i].key), &FORMATS()[i]);
  }
  EXPECT_EQ(EXTENSIONS().size(), 1u);
  EXPECT_EQ(find_format("txt")->exporter, &to_txt);
  EXPECT_EQ(find_format("docx")->exporter, &to_docx);
}

TEST(Formats, KeysMatchExactly) {
  for (const char* key : {"PDF", "Txt", "", "pdf ", "../txt", "md"}) EXPECT_EQ(find_format(key), nullptr) << key;
}

}  // namespace
}  // namespace velatone::exporters
