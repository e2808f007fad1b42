// One run of an ONNX model through the runtime the speaker library is built
// on (its libonnxruntime.so, bound with dlopen), to see the shapes the model
// really gives, which the speaker library takes on trust from its metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velatone::engine {

// One input tensor: 32-bit floats, or 64-bit integers when `integers` is set.
struct OnnxInput {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> floats;
  std::vector<int64_t> integers;
  bool is_integers = false;
};

// Loads `model` with the runtime in `library_dir` (one thread), runs it once
// on `inputs` and returns the shape of each of `outputs`, in order. Throws
// SpeakerModelError with the runtime's message when it cannot load or run.
std::vector<std::vector<int64_t>> onnx_output_shapes(const std::filesystem::path& library_dir,
                                                     const std::filesystem::path& model,
                                                     const std::vector<OnnxInput>& inputs,
                                                     const std::vector<std::string>& outputs);

}  // namespace velatone::engine
