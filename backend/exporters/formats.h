// The export format table: each format's exporter, media type and the file
// extension of its download.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velatone::exporters {

// Renders one session record as the finished document's bytes. It only
// reads the record, writes no file, keeps nothing between calls and throws
// on failure.
using Exporter = std::string (*)(const Json& session);

struct Format {
  std::string_view key;
  Exporter exporter;
  std::string_view mime;
};

// The four formats in their fixed order: "docx", "pdf", "txt", "professional".
const std::array<Format, 4>& FORMATS();

// The format whose key is exactly `key` (case included), or nullptr.
const Format* find_format(std::string_view key);

// Format key to download extension, only where the two differ.
const std::map<std::string, std::string, std::less<>>& EXTENSIONS();

// The download extension of a format key: its EXTENSIONS entry, else the key.
std::string_view extension(std::string_view key);

}  // namespace velatone::exporters
