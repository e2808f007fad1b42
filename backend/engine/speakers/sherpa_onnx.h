// The speaker models over the sherpa-onnx C library (2.0.3). The library is
// bound with dlopen on first use, so the engine starts without it and only
// diarization and voice extraction fail when it or a model file is missing.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/speakers/speaker_models.h"

namespace velatone::engine {

// The folder holding libsherpa-onnx-c-api.so and libonnxruntime.so: the
// environment variable VELATONE_SHERPA_ONNX_DIR when set, else the folder
// "sherpa-onnx" beside the running program, where the build and the
// installation put them.
std::filesystem::path sherpa_onnx_dir();

// The sherpa-onnx models. Every call that needs the library binds it from
// sherpa_onnx_dir() (once per folder) and throws SpeakerModelError naming
// the library or model file that is missing or cannot be loaded.
SpeakerModels& sherpa_onnx_models();

namespace detail {

// The raw embedding of `samples` by a new extractor of `model` (one thread),
// past the trial run: for the trial run itself.
std::vector<float> embed_without_trial(const std::filesystem::path& model, std::span<const float> samples);

// What the library's progress callback shares with the diarizing call: the
// caller's function and the first exception it threw, which the call
// rethrows once the library has returned.
struct ProgressRelay {
  const ChunkProgress* on_progress;
  std::exception_ptr failure;
};

// The C progress callback; `arg` is a ProgressRelay. Never throws and always
// returns 0; after a failure it calls nothing more.
int32_t relay_progress(int32_t done, int32_t total, void* arg);

}  // namespace detail

}  // namespace velatone::engine
