// A fast reader for a few top-level members of a large JSON document.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace velatone {

// Checks the whole of `text` as parse_json does (same grammar, UTF-8 and
// number limits) but builds only the members of the top-level object whose
// names are in `keys`, in document order; a repeated name keeps its first
// place and its last value. Returns nullopt when the document is valid JSON
// but not an object. Throws what parse_json throws for text it rejects.
std::optional<Json> parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace velatone
