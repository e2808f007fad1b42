// Every export of two fixed records, byte for byte: the size and CRC-32 of
// each document. Any change to what the writers emit shows here, so speed
// work on them can be checked to leave every byte as it was. (The figures
// belong to Debian 12's libharu, zlib and libzip.)
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include "exporters/formats.h"
#include "exporters/sessions.h"

namespace velatone::exporters {
namespace {

std::string crc_of(const std::string& bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%zu:%08lx", bytes.size(), crc);
  return buf;
}

TEST(OutputBytes, EveryFormatOfTwoFixedRecordsIsUnchanged) {
  Json meeting = testing::long_session(300);
  meeting["professional"] = {{"title", "Smith v. Jones"}, {"reference", "Case 12"}, {"kind", "hearing"},
                             {"location", "Room 4"}, {"prepared_for", "Ms. Ruiz"}};
  Json odd = testing::standup();
  odd["title"] = "Q&A <notes> – café “quotes” 😀";
  odd["segments"][0]["text"] = "Tabs\tand ümlauts, € and ‘marks’; <b>not bold</b> & more.";
  struct Case {
    const char* record;
    const Json* session;
    const char* format;
    const char* want;
  } cases[] = {
      {"meeting", &meeting, "txt", "53286:f8f679ce"},
      {"meeting", &meeting, "docx", "4526:e92ca359"},
      {"meeting", &meeting, "pdf", "15558:ab1f78a9"},
      {"meeting", &meeting, "professional", "50942:13bef090"},
      {"odd", &odd, "txt", "301:17f3a2a5"},
      {"odd", &odd, "docx", "2217:aa35f5c9"},
      {"odd", &odd, "pdf", "1565:a25b9127"},
      {"odd", &odd, "professional", "2688:f90cf7ef"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(crc_of(find_format(c.format)->exporter(*c.session)), c.want) << c.record << " " << c.format;
}

}  // namespace
}  // namespace velatone::exporters
