/*
 * Hands out the models installed through an atomic, non-owning pointer, and falls back to the
 * sherpa-onnx ones while it is null.
 */
#include "engine/speakers/speaker_models.h"

#include <atomic>

#include "engine/speakers/sherpa_onnx.h"

namespace velatone::engine {

namespace {
std::atomic<SpeakerModels*> installed{nullptr};
}  // namespace

SpeakerModels& speaker_models() {
  SpeakerModels* models = installed.load();
  return models ? *models : sherpa_onnx_models();
}

void set_speaker_models(SpeakerModels* models) { installed.store(models); }

}  // namespace velatone::engine
