// A temporary folder removed with its contents when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velatone::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder of shared fixtures and models, or "" when it is absent (a
// fresh clone has none); tests that need it skip with a clear message.
std::filesystem::path shared_dir();

// The file `name` of the fuzz corpus of `target` in the source tree: the
// damaged inputs that once crashed the backend or flooded its memory.
std::filesystem::path fuzz_input(const std::string& target, const std::string& name);

// Writes a small file; creates missing parent folders.
// Whether a temporary of `target` lies beside it, left by a write (its name
// with ".tmp-" and six random characters added).
bool temporary_beside(const std::filesystem::path& target);

void write_text(const std::filesystem::path& path, const std::string& text);
// The paths of everything below `folder`, relative to it, sorted.
std::vector<std::string> names_below(const std::filesystem::path& folder);
std::string read_text(const std::filesystem::path& path);

}  // namespace velatone::testing
