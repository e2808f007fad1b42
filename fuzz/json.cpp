// parse_json on any bytes: a value it accepts is written out by both JSON
// writers, and the file text reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/json.h"
#include "json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone;
  std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  const Json& value = *input;
  // Compared as text: NaN is never equal to itself.
  const std::string text = json_file_text(value);
  if (json_file_text(parse_json(text)) != text) std::abort();
  json_log_text(value);
  return 0;
}
