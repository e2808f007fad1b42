// whisper.cpp's loader on every input the speech model's check lets
// through, as the recogniser hands it a checked file: whatever passes the
// check loads (or is refused by whisper.cpp) without a crash, and takes no
// more memory than the file backs.
#include <cstdint>
#include <string_view>

#include <whisper.h>

#include "engine/transcription/ggml_model.h"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!velatone::engine::speech_model_bytes_problem(std::string_view(reinterpret_cast<const char*>(data), size)).empty())
    return 0;
  whisper_log_set(quiet, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_buffer_with_params(const_cast<uint8_t*>(data), size, params);
  if (ctx) whisper_free(ctx);
  return 0;
}
