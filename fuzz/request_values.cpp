// The request texts the web service reads itself: a request target's query
// fields through the upload's fields, a Range header against a file size,
// numbers, HTTP dates and entity tags.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/request_values.h"
#include "app/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone::app;
  FuzzedDataProvider in(data, size);
  const std::string target = in.ConsumeRandomLengthString(512);
  const std::string range = in.ConsumeRandomLengthString(128);
  const std::string text = in.ConsumeRandomLengthString(64);
  const uint64_t file_size = in.ConsumeIntegral<uint64_t>();
  const double now = in.ConsumeFloatingPoint<double>();

  upload_fields([&](const char* name) { return first_query_value(target, name); }, now);

  RangeAnswer answer = answer_range(range, file_size);
  if (answer.kind == RangeAnswer::partial &&
      (answer.range.first > answer.range.last || answer.range.last >= file_size))
    std::abort();

  parse_whole(text);
  if (auto v = parse_decimal(text); v && !std::isfinite(*v)) std::abort();
  if (auto seconds = parse_http_date(text); seconds && parse_http_date(http_date(*seconds)) != seconds) std::abort();
  etag_matches(text, range);
  // An If-Match never holds for a tag it does not name, and a named strong tag always matches.
  if (!range.empty() && range.substr(0, 2) != "W/" && range.find(',') == std::string::npos &&
      range.find_first_of(" \t\n\r\f\v") == std::string::npos && !if_match_holds(text + ", " + range, range))
    std::abort();
  if_match_holds(text, range);
  // A well-formed If-Match names at least one tag; "*" aside, any tag it names is one it holds for.
  if (if_match_well_formed(text) && text.find('"') == std::string::npos && text.find('*') == std::string::npos)
    std::abort();
  return 0;
}
