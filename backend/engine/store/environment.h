// The engine's constants and folders, and the system check. This is the
// lowest engine layer: the activity log reads it, and it logs nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/folders.h"
#include "common/json.h"

namespace velatone::engine {

namespace fs = std::filesystem;

inline constexpr int SR = 16000;
inline constexpr const char* TERMS_VERSION = "2026-10.6";
inline constexpr int RAM_MIN_GB = 8;
inline constexpr int RAM_RECOMMENDED_GB = 16;
inline constexpr int DISK_WARN_GB = 2;
inline constexpr double DISK_BLOCK_GB = 0.5;
inline constexpr int RECORDING_MB_PER_HOUR = 115;
// The public model the recogniser fetches when the model folder has none.
inline constexpr const char* WHISPER_PUBLIC_ID = "ggml-large-v3-turbo";

// Folders and texts fixed at set-up.
struct Environment {
  fs::path root;          // folder of the backend executable
  fs::path data;          // TALLOWMERE_DATA, else root/"data"; links resolved
  fs::path model_cache;   // the fetched models' folder, links resolved, not checked; "" when there is none
  fs::path models;        // TALLOWMERE_MODELS, else default_models_folder(root)
  std::string whisper_repo;  // models/"whisper-large-v3-turbo" when it exists, else the public id
  fs::path seg_model;     // models/"sherpa-onnx-pyannote-segmentation-3-0"/"model.onnx"
  fs::path emb_model;     // models/"nemo_en_titanet_small.onnx"
  std::string version;    // root/"VERSION" trimmed, else "dev"
};

// Forms the constants from the environment variables and the files beside
// the executable. The data folder is resolved (resolve_folder) and checked:
// throws UnsafeFolder when another user owns or can change it or a folder
// above it. The model cache is only resolved (usable_model_cache checks it).
// Throws when "VERSION" exists but cannot be read.
Environment form_environment();

// The version in the file "VERSION" beside the running executable, trimmed;
// "dev" without one. Throws when it exists but cannot be read.
std::string program_version();

// The folder of the running executable.
fs::path executable_folder();

// The model folder of a backend whose TALLOWMERE_MODELS names none: the
// installed one, "models" beside the "backend" folder `root`, where it
// exists; else root/"models".
fs::path default_models_folder(const fs::path& root);

// The environment that engine set-up installed. Throws std::logic_error
// before set-up.
const Environment& env();
void install_environment(Environment e);

// The model cache for a use now (a lookup of a cached model, a fetch):
// checked as the data folder is (checked_folder) and made private
// (make_private_folder). Throws std::runtime_error ("no cache folder: HOME
// is not set") when there is none, UnsafeFolder when another user owns or
// can change it or a folder above it, std::system_error when it cannot be
// made.
fs::path usable_model_cache();

// What the user is told when usable_model_cache refuses the cache with `e`:
// which folder, what is wrong with it and how to mend it.
std::string unusable_cache_message(const UnsafeFolder& e);

// A place where the user can put a model.
struct ModelPlace {
  fs::path path;
  bool read_at_start;  // in the model folder, which is looked at only when the backend starts
};
// Where the user can put the model file or folder `name` (named as in the
// model folder): that place in the user's model cache, which is laid out as
// the model folder, then in the model folder when this user may write to
// it. The cache is left out when there is none or it may not be used.
std::vector<ModelPlace> model_places(const std::string& name);

// Sensitivity setting to clustering threshold, in order.
const Json& SENSITIVITY();
// Allowed languages, in order.
const Json& LANGUAGES();
// The 13 settings keys with their defaults, in order.
const Json& DEFAULT_SETTINGS();

// Installed memory in GiB, unrounded.
double ram_gb();

// Figures the system check reads from the machine; tests replace them.
struct MachineProbe {
  virtual ~MachineProbe() = default;
  virtual double ram_gb() = 0;
  virtual double free_gb(const fs::path& folder) = 0;  // bytes available to a user / 2^30
  virtual std::string chip() = 0;                      // processor name, raw
};
MachineProbe& machine_probe();
// Replaces the probe (nullptr restores the real one); for tests.
void set_machine_probe(MachineProbe* probe);

// The SystemCheckResult of this machine. Creates DATA when missing.
Json system_check();
// The result for given figures (also used by system_check).
Json system_check_for(double ram, double free, const std::string& chip);

}  // namespace velatone::engine
