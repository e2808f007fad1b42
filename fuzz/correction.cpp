// Name and term correction on a JSON document {"segments", "glossary",
// "attendees"} (a missing member is "", segments that are no list none):
// the recogniser's prompt from the terms, and the lines corrected against
// them. Only the errors the functions name for values of the wrong kind may
// come out, and corrected lines stay valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "accuracy/correct.h"
#include "accuracy/errors.h"
#include "accuracy/terms.h"
#include "common/json.h"
#include "common/text.h"
#include "json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone;
  std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  const Json& doc = *input;
  if (!doc.is_object()) return 0;
  auto member = [&](const char* key) { return doc.contains(key) ? doc.at(key) : Json(""); };
  Json segments = member("segments");
  if (!segments.is_array()) segments = Json::array();  // the function's lines are always a list
  const Json glossary = member("glossary"), attendees = member("attendees");
  try {
    accuracy::whisper_prompt(glossary, attendees);
    accuracy::correct_segments(segments, glossary, attendees);
  } catch (const accuracy::KeyError&) {
  } catch (const accuracy::TypeError&) {
  }
  for (const Json& line : segments)
    if (line.is_object() && line.contains("text") && line["text"].is_string() &&
        !text::valid_utf8(line["text"].get_ref<const std::string&>()))
      std::abort();
  return 0;
}
