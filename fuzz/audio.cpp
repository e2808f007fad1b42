// The session audio reader on a file of the input's bytes: samples or
// AudioReadError, never a crash, and never more memory than the fuzzer's
// limit allows.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "engine/store/audio.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static velatone::fuzz::InputFile input;
  try {
    for (float s : velatone::engine::read_audio(input.write(data, size)))
      if (!std::isfinite(s)) std::abort();
  } catch (const velatone::engine::AudioReadError&) {
  }
  return 0;
}
