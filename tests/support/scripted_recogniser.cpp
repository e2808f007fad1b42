/*
 * Drives the engine's decode_windows with a callback that answers from a script instead of a
 * model. The callback logs each window's options, then throws or looks up that window's segments
 * by index. The index restarts at 0 on each transcribe call, while the recorded requests and
 * options accumulate across calls.
 */
#include "support/scripted_recogniser.h"

namespace velatone::testing {

using engine::RecogniserError;

Json scripted_options(Json named) {
  named["built"] = true;
  return named;
}

ScriptedRecogniser::ScriptedRecogniser() : module_(scripted_options) {}

Json ScriptedRecogniser::tokens(const std::string& prompt) {
  Json out = Json::array();
  // Reading bytes as unsigned keeps those above 127 positive: a UTF-8 "é" gives 195, 169.
  for (unsigned char c : prompt) out.push_back(static_cast<int>(c));
  return out;
}

void ScriptedRecogniser::prepare(const std::string& model, const engine::ProgressBarClass&) {
  // Recorded before the throw, so a failed call still shows which model was asked for.
  prepared.push_back(model);
  if (prepare_error) throw RecogniserError(*prepare_error);
}

Json ScriptedRecogniser::transcribe(std::span<const float> audio, const engine::RecognitionRequest& request) {
  requests.push_back(request);
  Json prompt = request.prompt ? tokens(*request.prompt) : Json::array();
  size_t window = 0;
  return engine::detail::decode_windows(
      module_, audio.size(), prompt, request.language,
      [&](size_t offset, size_t length, const Json& built) {
        options.push_back(built);
        if (fail_at && *fail_at == window) throw RecogniserError("scripted failure");
        engine::detail::DecodedWindow w;
        // The window's start in seconds: with 30-second windows the second has base 30, moving a
        // scripted 1.5 to 31.5.
        const double base = static_cast<double>(offset) / engine::SR;
        if (auto it = segments.find(window); it != segments.end()) {
          // Each segment is copied, so shifting leaves the script intact for another call.
          for (Json s : it->second) {
            // Times move to the window's place; anything else stays as
            // scripted, so a malformed result reaches the caller.
            auto shift = [base](Json& record) {
              for (const char* key : {"start", "end"})
                if (auto t = record.find(key); t != record.end() && t->is_number()) *t = t->get<double>() + base;
            };
            shift(s);
            if (auto words = s.find("words"); words != s.end() && words->is_array())
              for (Json& word : *words)
                if (word.is_object()) shift(word);
            w.segments.push_back(std::move(s));
          }
        }
        if (built.at("language").is_null()) w.language = detected_language;
        w.advance = length;
        ++window;
        return w;
      });
}

}  // namespace velatone::testing
