// The shared stand-in models and the two-voice meeting recording, for tests
// of the whole transcription chain. Both live in the shared folder beside the
// source (shared_dir()); tests skip when it is absent.
#pragma once

#include <filesystem>
#include <string>

namespace velatone::testing {

// Lays out `models` as a model folder holding the script speech model and
// the two-voice segmentation and voice models (links to the shared files).
// False when the shared folder or one of the files is absent.
bool lay_stand_in_models(const std::filesystem::path& models);

// A new folder /tmp/PREFIX-XXXXXX set as the program's data, model and cache
// folders (TALLOWMERE_DATA, TALLOWMERE_MODELS, XDG_CACHE_HOME: its "data",
// "models" and "cache"), with the stand-in models laid in "models"; "" when
// they are absent.
std::filesystem::path stand_in_folders(const std::string& prefix);

// The shared stand-in model file `name`, or "" when absent.
std::filesystem::path stand_in_model(const char* name);

// The recording of two voices taking ten turns (64.6 s), or "" when absent.
std::filesystem::path meeting_wav();

}  // namespace velatone::testing
