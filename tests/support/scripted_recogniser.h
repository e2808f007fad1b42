// A recogniser for tests: decodes nothing, but runs the shared window loop
// over 30-second windows, hands back scripted segments, records the request
// and every window's built options, and fails where told.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "engine/transcription/recogniser.h"

namespace velatone::testing {

class ScriptedRecogniser : public engine::Recogniser {
 public:
  ScriptedRecogniser();

  // Records the request, then decodes window by window through the module's
  // hooks. Throws engine::RecogniserError at window `fail_at` (from 0).
  Json transcribe(std::span<const float> audio, const engine::RecognitionRequest& request) override;
  engine::RecogniserModule& module() override { return module_; }
  // Records the model asked for; throws engine::RecogniserError with
  // `prepare_error` when it is set.
  void prepare(const std::string& model, const engine::ProgressBarClass& show_fetch) override;

  // The prompt's tokens as the double makes them: one per byte.
  static Json tokens(const std::string& prompt);

  // Script: segments per window index (times relative to the window's
  // start), and the window at which to fail.
  std::map<size_t, Json> segments;
  std::optional<size_t> fail_at;
  std::optional<std::string> prepare_error;
  std::string detected_language = "en";

  // Records.
  std::vector<std::string> prepared;  // models asked for by prepare()
  std::vector<engine::RecognitionRequest> requests;
  std::vector<Json> options;  // built options, one per window decoded

 private:
  engine::RecogniserModule module_;
};

// The double's own options builder: the named options with "built" true.
Json scripted_options(Json named);

}  // namespace velatone::testing
