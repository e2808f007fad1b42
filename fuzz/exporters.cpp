// A session record as JSON text through all four exporters: each gives its
// document or throws (a record without the members it reads), never
// crashes.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "common/json.h"
#include "exporters/formats.h"
#include "json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone;
  std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  const Json& record = *input;
  if (!record.is_object()) return 0;  // what the session store loads is always an object
  for (const exporters::Format& format : exporters::FORMATS()) {
    try {
      format.exporter(record);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
