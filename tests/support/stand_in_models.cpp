/*
 * Builds a throwaway model folder out of links to shared files and points the process's
 * environment at it. Absence travels upwards as a value: stand_in_model answers an empty path,
 * lay_stand_in_models turns that into false, and stand_in_folders into an empty path again. File
 * system errors other than absence may still throw.
 */
#include "support/stand_in_models.h"

#include <stdlib.h>

#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace velatone::testing {

namespace fs = std::filesystem;

fs::path stand_in_model(const char* name) {
  const fs::path shared = shared_dir();
  if (shared.empty()) return {};
  fs::path file = shared / "models" / "standin" / name;
  return fs::is_regular_file(file) ? file : fs::path();
}

bool lay_stand_in_models(const fs::path& models) {
  const std::pair<const char*, fs::path> files[] = {
      {"script-whisper.bin", models / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin"},
      {"segmentation-two-voices.onnx", models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx"},
      {"embedding.onnx", models / "nemo_en_titanet_small.onnx"},
  };
  // Stops at the first absent file, leaving earlier links in place. Creating a link throws when
  // its destination exists, so `models` must not already hold these files.
  for (const auto& [name, dest] : files) {
    const fs::path source = stand_in_model(name);
    if (source.empty()) return false;
    fs::create_directories(dest.parent_path());
    fs::create_symlink(source, dest);
  }
  return true;
}

fs::path stand_in_folders(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X's in place and needs a writable string ending in a null character.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return {};
  const fs::path root = buffer.data();
  // These replace existing values for the whole process and stay set even when laying the models
  // fails.
  setenv("TALLOWMERE_DATA", (root / "data").c_str(), 1);
  setenv("TALLOWMERE_MODELS", (root / "models").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  return lay_stand_in_models(root / "models") ? root : fs::path();
}

fs::path meeting_wav() {
  const fs::path shared = shared_dir();
  if (shared.empty() || !fs::is_regular_file(shared / "fixtures" / "meeting.wav")) return {};
  return shared / "fixtures" / "meeting.wav";
}

}  // namespace velatone::testing
