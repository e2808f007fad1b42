// A session record as JSON text through all four exporters: each gives its
// document or throws (a record without the members it reads), never
// crashes.
#include <cstdint>
#include <exception>
#include <string>

#include "common/json.h"
#include "exporters/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone;
  Json record;
  try {
    record = parse_json(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (!record.is_object()) return 0;  // what the session store loads is always an object
  for (const exporters::Format& format : exporters::FORMATS()) {
    try {
      format.exporter(record);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
