// parse_json on any bytes: a value it accepts is written out by both JSON
// writers, and the file text reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone;
  Json value;
  try {
    value = parse_json(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // Compared as text: NaN is never equal to itself.
  const std::string text = json_file_text(value);
  if (json_file_text(parse_json(text)) != text) std::abort();
  json_log_text(value);
  return 0;
}
