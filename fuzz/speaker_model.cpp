// The speaker models' checks on the input's bytes, as both are run on a file
// before sherpa-onnx sees a model: the model passes or SpeakerModelError.
#include <cstdint>
#include <string_view>

#include "engine/speakers/onnx_metadata.h"
#include "engine/speakers/speaker_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone::engine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    check_segmentation_model_bytes(bytes, "model.onnx");
  } catch (const SpeakerModelError&) {
  }
  try {
    check_embedding_model_bytes(bytes, "model.onnx");
  } catch (const SpeakerModelError&) {
  }
  return 0;
}
