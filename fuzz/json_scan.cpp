// The session list's scanner against parse_json on the same bytes: both
// accept or both refuse, and the members the scanner picks are the parsed
// document's.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> whole;
  try {
    whole = parse_json(text);
  } catch (const nlohmann::json::exception&) {
  }
  std::optional<Json> members;
  bool scanned = true;
  try {
    members = parse_json_members(text, {"id", "title", "duration", "status"});
  } catch (const nlohmann::json::exception&) {
    scanned = false;
  }
  if (scanned != whole.has_value()) std::abort();
  if (!whole) return 0;
  if (members.has_value() != whole->is_object()) std::abort();
  if (!members) return 0;
  Json expected = Json::object();
  for (auto it = whole->begin(); it != whole->end(); ++it)
    if (it.key() == "id" || it.key() == "title" || it.key() == "duration" || it.key() == "status")
      expected[it.key()] = it.value();
  if (json_file_text(*members) != json_file_text(expected)) std::abort();
  return 0;
}
