// The speech recogniser as the transcription job sees it: one call that
// turns mono SR float audio into segments with timed words, and the two
// hook slots it reads on every call (its progress object and its builder of
// per-window decoding options), which a caller may replace between calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "engine/store/environment.h"

namespace velatone::engine {

// The recogniser could not load its model or decode the audio.
class RecogniserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The progress object of one recogniser call. The recogniser makes it with
// the number of units it will process before decoding, calls update() with
// the units done since the last call, and destroys it when the call ends,
// whether it returns or fails (a failure is never swallowed).
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void update(long units) = 0;
  // The total, once known when the bar was made without one (0).
  virtual void set_total(long) {}
};

// Makes the progress object, given the total number of units.
using ProgressBarClass = std::function<std::unique_ptr<ProgressBar>(long total)>;

// Builds the decoding options of one window from named options (a JSON
// object). The named option "prompt" holds the tokens that prime the window:
// the initial prompt's tokens for the first window, none (an empty list) for
// the windows after it, since the recogniser never conditions on the text it
// decoded before.
using DecodingOptionsFn = std::function<Json(Json named)>;

// The hook slots of one recogniser. Each call of transcribe() looks both up
// once, at its start. Any thread may read or replace them.
class RecogniserModule {
 public:
  // `own` is the recogniser's own options builder; the progress object
  // starts as one that shows nothing.
  explicit RecogniserModule(DecodingOptionsFn own);

  ProgressBarClass progress_bar() const;
  void set_progress_bar(ProgressBarClass make);
  DecodingOptionsFn decoding_options() const;
  void set_decoding_options(DecodingOptionsFn build);

 private:
  mutable std::mutex mutex_;
  ProgressBarClass progress_bar_;
  DecodingOptionsFn decoding_options_;
};

// What one recognition call is asked to do. Word timestamps are always on;
// the text of one window never primes the next.
struct RecognitionRequest {
  std::string model;                      // a model folder, a model file, or the public model id
  std::optional<std::string> language;    // a language code; none or "auto" detects it from the first window
  std::optional<std::string> prompt;      // the initial prompt; none for no prompt
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;

  // Transcribes `audio` (mono, SR samples a second, full scale 1.0) window
  // by window. Returns {"segments": [...]}: each segment holds "start",
  // "end" (seconds of `audio`), "text" and "words", each word "word" (with
  // its leading space), "start" and "end". Throws RecogniserError when the
  // model cannot be had or decoding fails; failures of the hooks pass
  // through unchanged.
  virtual Json transcribe(std::span<const float> audio, const RecognitionRequest& request) = 0;

  // This recogniser's hook slots; they live as long as the recogniser.
  virtual RecogniserModule& module() = 0;

  // Makes the recogniser ready for `model` before any audio is read: finds
  // the model file and, for the public model id, fetches it once into the
  // cache, showing the fetch through progress objects from `show_fetch`
  // (may be empty). Throws RecogniserError (ModelDownloadError for a failed
  // fetch) when the model cannot be had.
  virtual void prepare(const std::string& model, const ProgressBarClass& show_fetch);
};

// The process's recogniser: the whisper.cpp one, made on first use (no model
// is loaded before its first call), unless a test installed another.
Recogniser& recogniser();
// Installs `r` as the process's recogniser (nullptr restores whisper.cpp's);
// `r` must outlive its use. For tests.
void set_recogniser(Recogniser* r);

namespace detail {

inline constexpr size_t WINDOW_SAMPLES = 30 * SR;      // one decoding window
inline constexpr size_t MIN_WINDOW_SAMPLES = SR / 10;  // less audio than this is not decoded
inline constexpr size_t FRAME_SAMPLES = SR / 100;      // one progress unit: 10 ms
// A pass moves on by what the model returned: to the end of the last segment
// it closed, which may be far short of its window (a segment left open, or
// the first timestamp whisper.cpp forces within the first second over
// quiet or noisy audio). Passes are bounded without skipping audio: of the
// passes that start within WINDOW_SAMPLES of the first of them, the
// PASSES_PER_WINDOW-th decodes the window from where the one before it
// stopped whole, in one go (its open segment too), and moves on by all of
// it; the pass after it starts a new count. So every second of the audio is
// decoded by some pass, and no model takes more than PASSES_PER_WINDOW
// passes for every WINDOW_SAMPLES of audio: three times a model that
// decodes each window whole.
inline constexpr size_t PASSES_PER_WINDOW = 3;

// What a window decoder returns for one window.
struct DecodedWindow {
  Json segments = Json::array();         // times in seconds of the whole audio
  size_t advance = 0;                    // samples consumed; 0 means the whole window
  std::optional<std::string> language;   // the language found, when it was detected
};

// Decodes audio[offset, offset + length) with the window's built options.
// When the options' "whole_window" is true the window is decoded to its end
// in one go and all of it is consumed, whatever `advance` says.
using WindowDecoder = std::function<DecodedWindow(size_t offset, size_t length, const Json& options)>;

// The window loop every recogniser shares. Makes the module's progress
// object with one unit per 10 ms of audio, then, while at least
// MIN_WINDOW_SAMPLES remain, builds the next window's options through the
// module's options builder (named options "language", "prompt",
// "word_timestamps" and "whole_window"; "prompt" is `prompt` for the first
// window and empty for the others; without a language, or with "auto", the
// first window detects it and the later ones use it), decodes it, moves on
// by the window's advance (the whole window for 0, and for a whole-window
// pass, see PASSES_PER_WINDOW, which the activity log's
// "recogniser_crawling" tells once) and reports the units done. Returns
// {"segments": [...]} in window order.
Json decode_windows(RecogniserModule& module, size_t n_samples, const Json& prompt,
                    const std::optional<std::string>& language, const WindowDecoder& decode);

}  // namespace detail
}  // namespace velatone::engine
