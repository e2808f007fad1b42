// Whole-file reads and the atomic replace that every stored file goes through.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velatone {

namespace fs = std::filesystem;

// The file's bytes. Throws std::system_error when it cannot be read.
std::string read_file(const fs::path& path);
// The same, and the open file's status as it stands after the read.
std::string read_file(const fs::path& path, struct stat& status);

// Writes `bytes` to the file named path + ".tmp" beside the target, then
// renames it over the target in one step: a reader sees the old or the new
// file, never part of one. Throws std::system_error; the target is then
// unchanged.
void replace_file(const fs::path& path, std::string_view bytes);

}  // namespace velatone
