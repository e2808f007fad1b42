// For targets whose input is JSON text: the value, or none for bytes that
// parse_json refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace velatone::fuzz {

inline std::optional<Json> json_input(const uint8_t* data, size_t size) {
  try {
    return parse_json(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace velatone::fuzz
