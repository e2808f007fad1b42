/*
 * Holds the hook slots, the choice of recogniser and the window loop that drives decoding.
 * decode_windows() copies both hooks from the module, then for each pass builds the options and
 * calls the decoder, collecting segments and feeding the bar as it goes. A recogniser set by
 * set_recogniser() takes the place of the built-in one, which is made on first use. prepare() goes
 * to locate_model() with a module of its own.
 */
#include "engine/transcription/recogniser.h"

#include <algorithm>
#include <atomic>

#include "engine/store/engine.h"
#include "engine/transcription/model_download.h"
#include "engine/transcription/whisper_recogniser.h"

namespace velatone::engine {

namespace {

// Stands in until a bar is set, because decode_windows() throws when the hook returns no object.
class SilentBar : public ProgressBar {
 public:
  void update(long) override {}
};

std::atomic<Recogniser*> installed{nullptr};

}  // namespace

RecogniserModule::RecogniserModule(DecodingOptionsFn own)
    : progress_bar_([](long) { return std::make_unique<SilentBar>(); }),
      decoding_options_(std::move(own)) {}

ProgressBarClass RecogniserModule::progress_bar() const {
  // Returns a copy, so the caller runs the hook outside the lock and a replacement made meanwhile
  // does not touch a call under way.
  std::lock_guard lock(mutex_);
  return progress_bar_;
}

void RecogniserModule::set_progress_bar(ProgressBarClass make) {
  std::lock_guard lock(mutex_);
  progress_bar_ = std::move(make);
}

DecodingOptionsFn RecogniserModule::decoding_options() const {
  std::lock_guard lock(mutex_);
  return decoding_options_;
}

void RecogniserModule::set_decoding_options(DecodingOptionsFn build) {
  std::lock_guard lock(mutex_);
  decoding_options_ = std::move(build);
}

void Recogniser::prepare(const std::string& model, const ProgressBarClass& show_fetch) {
  // A module of its own, so the fetch shows through `show_fetch` whatever
  // the recogniser's own progress hook is.
  RecogniserModule fetch(module().decoding_options());
  if (show_fetch) fetch.set_progress_bar(show_fetch);
  locate_model(model, fetch);
}

Recogniser& recogniser() {
  if (Recogniser* r = installed.load()) return *r;
  // Never destroyed: a job may still be decoding while the process exits.
  static WhisperRecogniser* whisper = new WhisperRecogniser();
  return *whisper;
}

void set_recogniser(Recogniser* r) { installed.store(r); }

namespace detail {

Json decode_windows(RecogniserModule& module, size_t n_samples, const Json& prompt,
                    const std::optional<std::string>& language, const WindowDecoder& decode) {
  ProgressBarClass make_bar = module.progress_bar();
  DecodingOptionsFn build = module.decoding_options();
  if (!make_bar || !build) throw RecogniserError("the recogniser's hooks are not set");

  const long total = static_cast<long>(n_samples / FRAME_SAMPLES);
  std::unique_ptr<ProgressBar> bar = make_bar(total);
  if (!bar) throw RecogniserError("the recogniser's progress object is missing");
  Json segments = Json::array();
  std::optional<std::string> lang = language;
  if (lang == "auto") lang.reset();  // detected on the first window, like no language
  size_t offset = 0;
  long done = 0;
  bool first = true;
  size_t passes = 0;
  size_t window_start = 0;  // where the first pass of the current window started
  size_t window_passes = 0;
  bool told = false;
  while (n_samples - offset >= MIN_WINDOW_SAMPLES) {
    // With passes starting at 0, 1 and 2 s, the third is whole and ends at 32 s; 32 - 0 is past
    // the 30 s window, so counting restarts from 32 s.
    if (offset - window_start >= WINDOW_SAMPLES) {
      window_start = offset;
      window_passes = 0;
    }
    const size_t length = std::min(WINDOW_SAMPLES, n_samples - offset);
    const bool whole = window_passes + 1 >= PASSES_PER_WINDOW;
    if (whole && !told) {
      told = true;
      diag("recogniser_crawling", Json{{"passes", passes},
                                        {"seconds", static_cast<double>(offset) / SR},
                                        {"window_start", static_cast<double>(window_start) / SR},
                                        {"reason", "short passes"}});
    }
    Json named = Json::object();
    named["language"] = lang ? Json(*lang) : Json(nullptr);
    named["prompt"] = first ? prompt : Json::array();
    named["word_timestamps"] = true;
    named["whole_window"] = whole;
    first = false;

    DecodedWindow w = decode(offset, length, build(std::move(named)));
    for (auto& s : w.segments) segments.push_back(std::move(s));
    // A window that finds no language leaves lang unset, and the next one is asked to detect it
    // again.
    if (!lang && w.language) lang = w.language;
    ++passes;
    ++window_passes;
    // The step is above 0 and at most length, so the loop ends and n_samples - offset, which is
    // unsigned, cannot wrap below zero.
    offset += (whole || w.advance == 0 || w.advance > length) ? length : w.advance;
    const long now_done = std::min(total, static_cast<long>(offset / FRAME_SAMPLES));
    if (now_done > done) {
      bar->update(now_done - done);
      done = now_done;
    }
  }
  // A tail too short to decode still counts: for 30.05 s with the first 30 s decoded, the loop
  // reports 3000 units and the last 5 are added here.
  if (done < total) bar->update(total - done);
  Json result = Json::object();
  result["segments"] = std::move(segments);
  return result;
}

}  // namespace detail
}  // namespace velatone::engine
