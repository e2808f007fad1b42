// The recogniser on whisper.cpp: loads a ggml model once and keeps it for
// later calls, and decodes one 30-second window per whisper.cpp call so that
// every window's prompt goes through the module's options builder.
#pragma once

#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/transcription/recogniser.h"

namespace velatone::engine {

class WhisperRecogniser : public Recogniser {
 public:
  WhisperRecogniser();
  ~WhisperRecogniser() override;
  WhisperRecogniser(const WhisperRecogniser&) = delete;
  WhisperRecogniser& operator=(const WhisperRecogniser&) = delete;

  // See Recogniser. The model is found (and fetched when it is the public
  // id) through locate_model(); one call at a time.
  Json transcribe(std::span<const float> audio, const RecognitionRequest& request) override;
  RecogniserModule& module() override { return module_; }

 private:
  struct Model;
  void load(const fs::path& file);

  std::mutex mutex_;
  std::unique_ptr<Model> model_;
  RecogniserModule module_;
};

namespace detail {

// One text token of a decoded segment: its bytes (possibly part of a UTF-8
// character) and its times in hundredths of a second.
struct TokenPiece {
  std::string bytes;
  int64_t t0 = 0;
  int64_t t1 = 0;
};

// Words from a segment's text tokens: a token whose bytes start with a space
// begins a word (so does the first); a word's bytes are joined before they
// are read as UTF-8, and bytes still broken then become U+FFFD. Each word
// is {"word", "start", "end"}, times in seconds plus `base`.
Json words_from_tokens(const std::vector<TokenPiece>& tokens, double base);

// Samples to move on after one window (0: the whole window). `slice_done`:
// whisper.cpp would have gone on past the end of the window; `segments` and
// `last_end` (hundredths of a second into the window): what it decoded.
size_t window_advance(bool slice_done, int segments, int64_t last_end);

// whisper.cpp's own options builder: the named options "language" (a code
// or null), "prompt" (a list of token ids, null for none) and
// "word_timestamps" (true or false) over their defaults. Throws
// std::invalid_argument for another name or a value of the wrong kind.
Json whisper_decoding_options(Json named);

}  // namespace detail
}  // namespace velatone::engine
