/*
 * Supplies hooks that a recogniser's module can hold, and a filter for the segments it returns.
 * WhisperBar turns units done into a percentage and a time left, and reports them for the session
 * last given to set_sid(). PromptEveryWindow wraps an options builder and puts the initial prompt
 * back into windows that come without one. drop_hallucinations() weighs each segment's text
 * against the loudness of its stretch of audio.
 */
#include "engine/transcription/recogniser_hooks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "common/text.h"
#include "engine/store/environment.h"
#include "engine/store/progress.h"
#include "engine/store/audio.h"
#include "engine/transcription/time_map.h"

namespace velatone::engine::detail {

namespace {

std::mutex sid_mutex;
std::optional<std::string> current_sid;

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool empty_prompt(const Json& p) {
  if (p.is_null()) return true;
  if (p.is_array() || p.is_object()) return p.empty();
  if (p.is_string()) return p.get_ref<const std::string&>().empty();
  return false;
}

double rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

double number(const Json& segment, const char* key) {
  auto it = segment.find(key);
  if (it == segment.end() || !it->is_number())
    throw std::invalid_argument(std::string("a recognised segment has no ") + key);
  return it->get<double>();
}

}  // namespace

const std::vector<std::string>& STOCK_PHRASES() {
  static const std::vector<std::string> phrases = {
      "",          ".",        "you",     "thank you", "thank you.", "thanks.", "thank you so much.",
      "bye.",      "bye-bye.", "thanks for watching!", "thanks for watching.", "thank you for watching.",
      "thanks for listening."};
  return phrases;
}

WhisperBar::WhisperBar(long total, Clock clock)
    : total_(total != 0 ? total : 1), clock_(clock ? std::move(clock) : Clock(system_now)) {
  t0_ = clock_();
}

void WhisperBar::update(long units) {
  n_ += units;
  std::optional<std::string> target = sid();
  if (!target) return;
  const double done = static_cast<double>(n_) / static_cast<double>(total_);
  Report r;
  r.pct = 100.0 * done;
  // Time left is time spent scaled by the share still to do: 30 s at a quarter done gives 30 *
  // 0.75 / 0.25 = 90 s. At 2% or less the share is too small for a steady estimate, and none is
  // given.
  if (done > 0.02) r.eta = (clock_() - t0_) * (1.0 - done) / done;
  report(*target, r);
}

void WhisperBar::set_sid(std::optional<std::string> sid) {
  std::lock_guard lock(sid_mutex);
  current_sid = std::move(sid);
}

std::optional<std::string> WhisperBar::sid() {
  std::lock_guard lock(sid_mutex);
  return current_sid;
}

ProgressBarClass WhisperBar::make() {
  return [](long total) { return std::make_unique<WhisperBar>(total); };
}

PromptEveryWindow::PromptEveryWindow(DecodingOptionsFn inner) : inner_(std::move(inner)) {}

Json PromptEveryWindow::operator()(Json options) {
  auto it = options.is_object() ? options.find("prompt") : options.end();
  if (it != options.end() && !empty_prompt(*it)) {
    // decode_windows() passes the prompt for the first window only, so it is remembered here. That
    // loop works on its own copy of the hook, so the tokens last no longer than the call.
    if (!tokens_) tokens_ = *it;
  } else if (tokens_) {
    options["prompt"] = *tokens_;
  }
  return inner_(std::move(options));
}

DecodingOptionsFn decoding_options(const RecogniserModule& module) {
  DecodingOptionsFn installed = module.decoding_options();
  // Takes off one layer, so a new wrapper can go round the builder itself and not round an older
  // wrapper.
  if (const auto* hook = installed.target<PromptEveryWindow>()) return hook->inner();
  return installed;
}

double loudness(std::span<const float> samples, double start, double end) {
  std::span<const float> span = slice(samples, start, end);
  if (span.empty()) return 0.0;
  constexpr size_t FRAME = 1600;
  if (span.size() < FRAME) return rms(span);
  // The loudest whole frame counts, not the average, so a short word in a long quiet segment still
  // registers. A span of 4000 samples gives two frames, at 0 and 1600.
  double loudest = 0.0;
  for (size_t i = 0; i + FRAME <= span.size(); i += FRAME) loudest = std::max(loudest, rms(span.subspan(i, FRAME)));
  return loudest;
}

std::pair<Json, int> drop_hallucinations(const Json& segments, std::span<const float> samples) {
  if (!segments.is_array()) throw std::invalid_argument("the recognised segments are not a list");
  Json kept = Json::array();
  int given = 0;
  const auto& stock = STOCK_PHRASES();
  for (const Json& s : segments) {
    ++given;
    if (!s.is_object()) throw std::invalid_argument("a recognised segment is not a record");
    const double loud = loudness(samples, number(s, "start"), number(s, "end"));
    auto text = s.find("text");
    if (text == s.end() || !text->is_string()) throw std::invalid_argument("a recognised segment has no text");
    const std::string& t = text->get_ref<const std::string&>();
    const std::string plain = text::lower(text::strip(t));
    const bool is_stock = std::find(stock.begin(), stock.end(), plain) != stock.end() ||
                          text::lower(t).find("thanks for watching") != std::string::npos;
    // Every segment has to reach SILENCE_RMS; a stock phrase has to reach STOCK_PHRASE_RMS too, as
    // speech models tend to invent such phrases over quiet audio.
    if (loud >= SILENCE_RMS && !(is_stock && loud < STOCK_PHRASE_RMS)) kept.push_back(s);
  }
  // std::move only casts here; kept.size() is read before the pair's constructor takes the list
  // over.
  return {std::move(kept), given - static_cast<int>(kept.size())};
}

}  // namespace velatone::engine::detail
