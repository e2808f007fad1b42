// The speaker models' trial run on the input as a model file, as the backend
// runs it before the speaker library loads a model: a model the static
// checks pass is run once in a child (this program, in its check mode), and
// whatever the child does, the verdict is a pass or SpeakerModelError.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/speakers/onnx_metadata.h"
#include "engine/speakers/speaker_model_trial.h"
#include "engine/speakers/speaker_models.h"
#include "input_file.h"

// This program is its own check program: the child is started with the
// check mode's flag before libFuzzer reads any argument.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using namespace velatone::engine;
  if (*argc >= 2 && std::string((*argv)[1]) == CHECK_MODE_FLAG)
    std::_Exit(speaker_model_check_main(std::vector<std::string>(*argv + 2, *argv + *argc)));
  setenv(CHECK_PROGRAM_VARIABLE, "/proc/self/exe", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velatone::engine;
  static velatone::fuzz::InputFile input;
  // The file is rewritten in place, maybe within one tick of its time.
  detail::forget_trial_verdicts();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (SpeakerModelKind kind : {SpeakerModelKind::segmentation, SpeakerModelKind::embedding}) {
    try {
      if (kind == SpeakerModelKind::segmentation)
        check_segmentation_model_bytes(bytes, "model.onnx");
      else
        check_embedding_model_bytes(bytes, "model.onnx");
    } catch (const SpeakerModelError&) {
      continue;
    }
    try {
      require_trial_run(input.write(data, size), kind);
    } catch (const SpeakerModelError&) {
    }
  }
  return 0;
}
