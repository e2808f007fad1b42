// The speech model's check on the input's bytes, as the recogniser runs it
// on a file before whisper.cpp loads it: a problem or "", never a crash.
#include <cstdint>
#include <string_view>

#include "engine/transcription/ggml_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velatone::engine::speech_model_bytes_problem(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
