// What the transcription job puts around the recogniser: a progress object
// that turns the recogniser's progress into the job's percentage and time
// left, an options builder that primes every window with the first window's
// prompt, and a filter that drops what the recogniser "heard" in
// near-silence.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/transcription/recogniser.h"

namespace velatone::engine {

inline constexpr double SILENCE_RMS = 0.01;       // quieter segments are dropped (about -40 dBFS)
inline constexpr double STOCK_PHRASE_RMS = 0.03;  // quieter stock phrases are dropped (about -30.5 dBFS)

namespace detail {

// The recogniser's stock outputs, lower case. Any text that contains
// "thanks for watching" counts as one too.
const std::vector<std::string>& STOCK_PHRASES();

// The job's progress object: reports to the running job's session the share
// of units done and, past 2 %, the time left.
class WhisperBar : public ProgressBar {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch

  // `total` 0 counts as 1. `clock` defaults to the system clock.
  explicit WhisperBar(long total = 0, Clock clock = {});

  // Adds `units` and reports pct and, past 2 % done, eta to the session
  // sid(); reports nothing while no session is set. Errors of the report
  // pass through.
  void update(long units) override;

  long total() const { return total_; }
  long n() const { return n_; }

  // The session of the running job: one value for the whole process, set by
  // the job before it calls the recogniser and never reset.
  static void set_sid(std::optional<std::string> sid);
  static std::optional<std::string> sid();

  // Makes WhisperBars; what the job installs as the recogniser's progress object.
  static ProgressBarClass make();

 private:
  long total_;
  long n_ = 0;
  double t0_;
  Clock clock_;
};

// Wraps the recogniser's own options builder for one recogniser call: keeps
// the first non-empty "prompt" it sees and puts it into every later window
// whose "prompt" is missing or empty. A window that brings its own prompt
// keeps it.
class PromptEveryWindow {
 public:
  explicit PromptEveryWindow(DecodingOptionsFn inner);

  // Returns inner(options), the prompt filled in as above. Failures of
  // `inner` pass through.
  Json operator()(Json options);

  const DecodingOptionsFn& inner() const { return inner_; }
  const std::optional<Json>& tokens() const { return tokens_; }

 private:
  DecodingOptionsFn inner_;
  std::optional<Json> tokens_;
};

// The module's own options builder: the inner builder of a PromptEveryWindow
// left installed, else the installed builder. So hooks never nest.
DecodingOptionsFn decoding_options(const RecogniserModule& module);

// Loudness of samples[start, end) (seconds, cut at the end of the audio):
// the largest root mean square over whole 1600-sample frames, the plain
// root mean square below one frame, 0.0 for no samples.
double loudness(std::span<const float> samples, double start, double end);

// The segments (WhisperSegments) without those quieter than SILENCE_RMS and
// stock phrases quieter than STOCK_PHRASE_RMS, measured in `samples`; and the
// number dropped. Throws std::invalid_argument when `segments` is not a list
// or a segment has no numeric "start" or "end" or no text "text".
std::pair<Json, int> drop_hallucinations(const Json& segments, std::span<const float> samples);

}  // namespace detail
}  // namespace velatone::engine
