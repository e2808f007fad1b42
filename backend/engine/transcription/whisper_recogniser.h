// The recogniser on whisper.cpp: loads a ggml model once and keeps it for
// later calls, and decodes one 30-second window per whisper.cpp call so that
// every window's prompt goes through the module's options builder.
#pragma once

#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "engine/transcription/ggml_model.h"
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

  // What the last call of transcribe() did: its passes (one window decoded,
  // one encoder run, each) and the decoding attempts within them (one more
  // for each retry at a higher temperature).
  struct Work {
    size_t passes = 0;
    size_t attempts = 0;
  };
  Work last_work() const;

 private:
  struct Model;
  void load(const fs::path& file);

  mutable std::mutex mutex_;
  std::unique_ptr<Model> model_;
  RecogniserModule module_;
  Work work_;
};

namespace detail {

// One text token of a decoded segment: its bytes (possibly part of a UTF-8
// character), its times in hundredths of a second, and its aligned start
// (hundredths; -1 when whisper.cpp aligned no time to it).
struct TokenPiece {
  std::string bytes;
  int64_t t0 = 0;
  int64_t t1 = 0;
  int64_t aligned = -1;
};

// Words from a segment's text tokens: a token whose bytes start with a space
// begins a word (so does the first); a word's bytes are joined before they
// are read as UTF-8, and bytes still broken then become U+FFFD. Each word
// is {"word", "start", "end"}, times in seconds plus `base`. When every
// token has an aligned start, a word starts at its first token's aligned
// start and ends where the next word starts (the last word at its last
// token's end, never before its start); otherwise t0 and t1 give the times.
Json words_from_tokens(const std::vector<TokenPiece>& tokens, double base);

// One token of a decoded segment: its id and its piece.
struct SegmentToken {
  int32_t id = 0;
  TokenPiece piece;
};

// The segments of a window decoded whole, which whisper.cpp hands back as
// one segment from `start` (seconds of the whole audio) that holds every
// token, timestamps too: a segment ends at each timestamp that follows
// text, the next one starts at the timestamp before its text, and the last
// one, left open, ends at `end` (the window's end; no time lies beyond it).
// `eot` is the first special token's id and `timestamp_begin` the id of
// the timestamp 0.00, each one above it 20 ms later; timestamps and words
// are in seconds plus `base`. Text and words as for a segment of its own,
// but where a token has no aligned start the words are spread over their
// segment's times, each by its characters (spaces left out).
Json split_at_timestamps(const std::vector<SegmentToken>& tokens, int32_t eot, int32_t timestamp_begin, double base,
                         double start, double end);

// The fewest samples whisper.cpp decodes: its input must give more than ten
// 10 ms mel frames (1 + (samples - 200) / 160 of them). A shorter last
// piece is padded with silence to this length.
inline constexpr size_t MIN_DECODED_SAMPLES = 1800;

// The samples whisper.cpp is given for the window audio[offset, offset +
// length): one second more than the window where the audio has it, so that
// its end-of-audio rules and the window's last mel frames are those of a run
// over the whole recording; a last piece shorter than MIN_DECODED_SAMPLES is
// padded with silence to that length. `samples` may point into `padding`.
struct WindowInput {
  std::span<const float> samples;
  std::vector<float> padding;
};
WindowInput whisper_input(std::span<const float> audio, size_t offset, size_t length);

// The 10 ms frames whisper.cpp moves on by after a window whose decoder kept
// `tokens` (ids; tokens after the last timestamp may be present and do not
// count), where `timestamp_begin` is the id of the timestamp 0.00 and
// `seek_end` the frames of the input: to the last timestamp; the whole
// window when the tokens end on a single timestamp after text (at most
// `seek_end`); 3000 (a full window) when no timestamp came.
int seek_delta_after(const std::vector<int32_t>& tokens, int32_t timestamp_begin, int seek_end);

// What whisper.cpp's callbacks showed of one window's decoding: the tokens
// each decoder held when it chose its next one (seen by the logits filter)
// and the progress reported each time round whisper.cpp's own loop.
class WindowTrace {
 public:
  // From the logits filter: `decoder` tells decoders apart (each has its own
  // token buffer). An empty list starts a new decoding pass, as whisper.cpp
  // does at every retry with a higher temperature. Safe from several
  // threads: whisper.cpp filters its decoders in parallel.
  void saw_tokens(const void* decoder, std::vector<int32_t> ids);
  // From the progress callback.
  void saw_progress(int percent);
  // The decoding passes begun: the first and each retry.
  int attempts() const;
  // The frames whisper.cpp moved on by, the way its own loop would resume:
  // of the last pass's decoders, the smallest move that agrees with the
  // progress it reported when it came round again; when none agrees (a
  // decoder's last token was never shown), the earliest frame that the
  // progress allows, so no audio is skipped. A very large number when
  // whisper.cpp did not come round again (the input is done).
  int seek_delta(int32_t timestamp_begin, int seek_end) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<const void*, std::vector<int32_t>>> pass_;
  std::vector<int> progress_;
  int attempts_ = 0;
};

// Samples to move on after one window of `length` samples, given
// whisper.cpp's move in frames (0: the whole window).
size_t window_advance(int seek_delta, size_t length);

// whisper.cpp's alignment-heads preset (a whisper_alignment_heads_preset)
// for a ggml model, from its header: the model's vocabulary size, encoder
// and decoder layers and mel bands. 0 (none) when no preset fits, as for
// large-v1 and large-v2, which the header cannot tell apart.
int alignment_preset(const GgmlHeader& header);

// Threads for whisper.cpp on a machine with `cores` cores of which `busy`
// run other work right now: all cores but one, fewer when others are busy
// (whisper.cpp's threads wait for each other at every step, so a thread
// without a core of its own holds all the others up); at least one.
int decoding_threads(unsigned cores, unsigned busy);

// The tasks of other processes that are ready to run now: the running count
// of /proc/loadavg less this process's running threads; 0 when that cannot
// be read.
unsigned busy_tasks();
// The same from the text of /proc/loadavg and the count of own running
// threads.
unsigned other_running(const std::string& loadavg, unsigned own);

// whisper.cpp's own options builder: the named options "language" (a code
// or null), "prompt" (a list of token ids, null for none),
// "word_timestamps" and "whole_window" (true or false) over their defaults. Throws
// std::invalid_argument for another name or a value of the wrong kind.
Json whisper_decoding_options(Json named);

}  // namespace detail
}  // namespace velatone::engine
