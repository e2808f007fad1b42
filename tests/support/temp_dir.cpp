/*
 * Gives tests scratch folders, paths to shared inputs and small file helpers. TempDir owns its
 * folder from construction to destruction, while the free functions keep no state. Looking into a
 * folder that cannot be opened yields an empty or false answer, whereas failing to open a file for
 * reading or to write one throws.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velatone::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velatone-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal without throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path shared_dir() {
  const char* env = std::getenv("VELATONE_SHARED_DIR");
  // The environment variable, when set, wins over the path compiled in.
  std::filesystem::path dir = env ? env : VELATONE_SHARED_DIR;
  return std::filesystem::is_directory(dir) ? dir : std::filesystem::path();
}

std::filesystem::path fuzz_input(const std::string& target, const std::string& name) {
  return std::filesystem::path(VELATONE_FUZZ_CORPUS) / target / name;
}

std::vector<std::string> names_below(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), folder).string());
  // Directory iteration has no fixed order, so sorting lets tests compare the list directly.
  std::sort(out.begin(), out.end());
  return out;
}

bool temporary_beside(const std::filesystem::path& target) {
  const std::string stem = target.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    // For "a.json" the stem "a.json.tmp-" has 11 characters, so a match has exactly 17 and begins
    // with the stem.
    if (name.size() == stem.size() + 6 && name.rfind(stem, 0) == 0) return true;
  }
  return false;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velatone::testing
