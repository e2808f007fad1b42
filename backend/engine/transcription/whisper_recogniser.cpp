#include "engine/transcription/whisper_recogniser.h"

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "engine/store/job_memory.h"
#include "engine/store/progress.h"
#include "engine/transcription/model_download.h"

namespace velatone::engine {

namespace {

// whisper.cpp and ggml talk a lot on stderr; keep only warnings and errors,
// and not the one our window loop provokes on purpose. Their allocations
// that fail say so only here.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  if (!text || std::strstr(text, "encoder_begin_callback returned false")) return;
  if (std::strstr(text, "failed to allocate") || std::strstr(text, "insufficient memory")) note_allocation_failure();
  std::fputs(text, stderr);
}

// What whisper.cpp's callbacks saw during one window's call.
struct WindowWatch {
  int encodes = 0;  // encoder runs started
  detail::WindowTrace trace;
};

// Lets the first window be encoded and stops whisper.cpp before a second one,
// which it would prime with the text just decoded.
bool one_encode_only(whisper_context*, whisper_state*, void* user) {
  return ++static_cast<WindowWatch*>(user)->encodes == 1;
}

void watch_progress(whisper_context*, whisper_state*, int progress, void* user) {
  static_cast<WindowWatch*>(user)->trace.saw_progress(progress);
}

// Shows the trace each decoder's tokens; changes no logit.
void watch_tokens(whisper_context*, whisper_state*, const whisper_token_data* tokens, int n, float*, void* user) {
  try {
    std::vector<int32_t> ids;
    ids.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) ids.push_back(tokens[i].id);
    static_cast<WindowWatch*>(user)->trace.saw_tokens(tokens, std::move(ids));
  } catch (...) {
    // Out of memory: the trace then falls back on the progress alone.
  }
}

// Decoded bytes as valid UTF-8: tokens may split a character, so bytes are
// joined first and anything still broken becomes U+FFFD.
std::string utf8(const std::string& bytes) {
  return text::valid_utf8(bytes) ? bytes : text::to_utf8(text::to_u32(bytes));
}

void check_language(const std::string& code) {
  if (code != "auto" && whisper_lang_id(code.c_str()) < 0)
    throw RecogniserError("Unknown language code \"" + code + "\"");
}

double seconds(int64_t centiseconds) { return static_cast<double>(centiseconds) / 100.0; }

// Times `tokens` one after the other over [from, to] (seconds; token times
// are hundredths after `base`), each for a share as large as its
// characters, spaces left out (at least one).
void spread(std::vector<detail::TokenPiece>& tokens, double from, double to, double base) {
  std::vector<size_t> length;
  size_t all = 0;
  for (const detail::TokenPiece& t : tokens) {
    size_t n = 0;
    for (unsigned char c : t.bytes) n += c != ' ' && (c & 0xC0) != 0x80;
    length.push_back(std::max<size_t>(n, 1));
    all += length.back();
  }
  auto centiseconds = [&](size_t done) {
    const double t = from + (to - from) * static_cast<double>(done) / static_cast<double>(all);
    return static_cast<int64_t>(std::llround((t - base) * 100));
  };
  size_t done = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    tokens[i].t0 = centiseconds(done);
    done += length[i];
    tokens[i].t1 = centiseconds(done);
  }
}

}  // namespace

struct WhisperRecogniser::Model {
  fs::path file;
  whisper_context* ctx = nullptr;
  ~Model() {
    if (ctx) whisper_free(ctx);
  }
};

WhisperRecogniser::WhisperRecogniser() : module_(detail::whisper_decoding_options) {}

WhisperRecogniser::~WhisperRecogniser() = default;

void WhisperRecogniser::load(const fs::path& file) {
  if (model_ && model_->file == file) return;
  model_.reset();
  whisper_log_set(quiet_log, nullptr);
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  // Word times from the decoder's alignment heads where whisper.cpp knows
  // them for this model; its timestamp heuristic otherwise.
  // whisper.cpp stops the whole process on a model it cannot run.
  if (std::string problem = speech_model_problem(file); !problem.empty())
    throw RecogniserError("Could not load the speech model " + file.string() + ": " + problem);
  const std::optional<detail::GgmlHeader> header = detail::read_ggml_header(file);
  if (!header) throw RecogniserError("Could not load the speech model " + file.string() + ": it cannot be read");
  const int preset = detail::alignment_preset(*header);
  if (preset != WHISPER_AHEADS_NONE) {
    cparams.flash_attn = false;  // whisper.cpp aligns only without flash attention
    cparams.dtw_token_timestamps = true;
    cparams.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(preset);
  }
  auto m = std::make_unique<Model>();
  m->file = file;
  m->ctx = whisper_init_from_file_with_params(file.c_str(), cparams);
  if (!m->ctx) throw RecogniserError("Could not load the speech model " + file.string());
  model_ = std::move(m);
}

namespace {

// The tokens of a segment, with their ids.
std::vector<detail::SegmentToken> segment_tokens(whisper_context* ctx, int segment) {
  std::vector<detail::SegmentToken> out;
  const int n = whisper_full_n_tokens(ctx, segment);
  for (int j = 0; j < n; ++j) {
    const char* piece = whisper_full_get_token_text(ctx, segment, j);
    whisper_token_data data = whisper_full_get_token_data(ctx, segment, j);
    out.push_back({whisper_full_get_token_id(ctx, segment, j), {piece ? piece : "", data.t0, data.t1, data.t_dtw}});
  }
  return out;
}

// The text tokens of a segment, special and timestamp tokens left out.
std::vector<detail::TokenPiece> text_tokens(whisper_context* ctx, int segment) {
  std::vector<detail::TokenPiece> out;
  const whisper_token eot = whisper_token_eot(ctx);
  for (detail::SegmentToken& t : segment_tokens(ctx, segment))
    if (t.id < eot) out.push_back(std::move(t.piece));
  return out;
}

detail::DecodedWindow decode_window(whisper_context* ctx, std::span<const float> audio, size_t offset,
                                    size_t length, const Json& options, WhisperRecogniser::Work& work) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = detail::decoding_threads(std::thread::hardware_concurrency(), detail::busy_tasks());
  p.no_context = true;
  p.carry_initial_prompt = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.print_special = false;
  p.token_timestamps = options.at("word_timestamps").get<bool>();
  // A whole window: whisper.cpp decodes on past the segments it closes, to
  // the end of the text, and keeps it all as one segment.
  const bool whole = options.at("whole_window").get<bool>();
  p.single_segment = whole;

  const Json& lang = options.at("language");
  const bool detect = !lang.is_string() || lang.get<std::string>() == "auto";
  std::string code = detect ? "auto" : lang.get<std::string>();
  check_language(code);
  p.language = code.c_str();
  p.detect_language = false;

  std::vector<whisper_token> prompt;
  for (const Json& t : options.at("prompt")) prompt.push_back(t.get<whisper_token>());
  p.prompt_tokens = prompt.empty() ? nullptr : prompt.data();
  p.prompt_n_tokens = static_cast<int>(prompt.size());

  WindowWatch watch;
  p.encoder_begin_callback = one_encode_only;
  p.encoder_begin_callback_user_data = &watch;
  p.progress_callback = watch_progress;
  p.progress_callback_user_data = &watch;
  p.logits_filter_callback = watch_tokens;
  p.logits_filter_callback_user_data = &watch;

  const detail::WindowInput input = detail::whisper_input(audio, offset, length);
  int rc = whisper_full(ctx, p, input.samples.data(), static_cast<int>(input.samples.size()));
  if (rc != 0) throw RecogniserError("Speech recognition failed (whisper.cpp error " + std::to_string(rc) + ")");
  ++work.passes;
  work.attempts += static_cast<size_t>(watch.trace.attempts());

  detail::DecodedWindow out;
  const double base = static_cast<double>(offset) / SR;
  const int n = whisper_full_n_segments(ctx);
  for (int i = 0; i < n; ++i) {
    if (whole) {
      // Split again where the model put its timestamps, so each of its
      // segments is judged on its own.
      const Json parts = detail::split_at_timestamps(
          segment_tokens(ctx, i), whisper_token_eot(ctx), whisper_token_beg(ctx), base,
          base + seconds(whisper_full_get_segment_t0(ctx, i)), base + static_cast<double>(length) / SR);
      for (const Json& part : parts) out.segments.push_back(part);
      continue;
    }
    Json s = Json::object();
    s["start"] = base + seconds(whisper_full_get_segment_t0(ctx, i));
    s["end"] = base + seconds(whisper_full_get_segment_t1(ctx, i));
    const char* text = whisper_full_get_segment_text(ctx, i);
    s["text"] = utf8(text ? text : "");
    s["words"] = detail::words_from_tokens(text_tokens(ctx, i), base);
    out.segments.push_back(std::move(s));
  }
  if (detect) out.language = whisper_lang_str(whisper_full_lang_id(ctx));

  out.advance = whole ? 0 : detail::window_advance(watch.trace.seek_delta(whisper_token_beg(ctx), whisper_n_len(ctx)), length);
  return out;
}

}  // namespace

Json WhisperRecogniser::transcribe(std::span<const float> audio, const RecognitionRequest& request) {
  std::lock_guard lock(mutex_);
  work_ = {};
  if (request.language) check_language(*request.language);
  const fs::path file = locate_model(request.model, module_);
  // From here whisper.cpp runs: a process that fails now was failed by it.
  RunningMark running(running_model("The speech model " + file.string()));
  load(file);
  whisper_context* ctx = model_->ctx;

  Json prompt = Json::array();
  if (request.prompt && !request.prompt->empty()) {
    std::vector<whisper_token> tokens(1024);
    int n = whisper_tokenize(ctx, request.prompt->c_str(), tokens.data(), static_cast<int>(tokens.size()));
    if (n < 0) {
      tokens.resize(static_cast<size_t>(-n));
      n = whisper_tokenize(ctx, request.prompt->c_str(), tokens.data(), static_cast<int>(tokens.size()));
    }
    if (n < 0) throw RecogniserError("Could not read the prompt");
    for (int i = 0; i < n; ++i) prompt.push_back(tokens[static_cast<size_t>(i)]);
  }
  return detail::decode_windows(module_, audio.size(), prompt, request.language,
                                [&](size_t offset, size_t length, const Json& options) {
                                  return decode_window(ctx, audio, offset, length, options, work_);
                                });
}

WhisperRecogniser::Work WhisperRecogniser::last_work() const {
  std::lock_guard lock(mutex_);
  return work_;
}

namespace detail {

Json words_from_tokens(const std::vector<TokenPiece>& tokens, double base) {
  // Each word as its bytes and the tokens it spans.
  struct Span {
    std::string bytes;
    size_t first, last;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TokenPiece& t = tokens[i];
    if (t.bytes.empty()) continue;
    if (t.bytes[0] == ' ' || spans.empty()) spans.push_back({"", i, i});
    spans.back().bytes += t.bytes;
    spans.back().last = i;
  }
  const bool aligned = !spans.empty() && std::all_of(tokens.begin(), tokens.end(), [](const TokenPiece& t) {
    return t.bytes.empty() || t.aligned >= 0;
  });
  Json words = Json::array();
  for (size_t k = 0; k < spans.size(); ++k) {
    const Span& w = spans[k];
    int64_t t0 = tokens[w.first].t0;
    int64_t t1 = tokens[w.last].t1;
    if (aligned) {
      t0 = tokens[w.first].aligned;
      t1 = k + 1 < spans.size() ? tokens[spans[k + 1].first].aligned : tokens[w.last].t1;
    }
    Json word = Json::object();
    word["word"] = utf8(w.bytes);
    word["start"] = base + seconds(t0);
    word["end"] = base + seconds(std::max(t0, t1));
    words.push_back(std::move(word));
  }
  return words;
}

Json split_at_timestamps(const std::vector<SegmentToken>& tokens, int32_t eot, int32_t timestamp_begin, double base,
                         double start, double end) {
  Json out = Json::array();
  std::vector<TokenPiece> text;
  double at = std::min(start, end);
  auto close = [&](double until) {
    if (text.empty()) return;
    until = std::max(at, until);
    std::string bytes;
    for (const TokenPiece& t : text) bytes += t.bytes;
    // whisper.cpp times the tokens of the one segment over the whole window
    // at once, which without aligned times can put a segment's words far
    // from the segment.
    if (!std::all_of(text.begin(), text.end(), [](const TokenPiece& t) { return t.bytes.empty() || t.aligned >= 0; }))
      spread(text, at, until, base);
    Json s = Json::object();
    s["start"] = at;
    s["end"] = until;
    s["text"] = utf8(bytes);
    s["words"] = words_from_tokens(text, base);
    out.push_back(std::move(s));
    text.clear();
  };
  for (const SegmentToken& t : tokens) {
    if (t.id >= timestamp_begin) {
      const double stamp = std::min(base + seconds(2 * static_cast<int64_t>(t.id - timestamp_begin)), end);
      close(stamp);
      at = stamp;
    } else if (t.id < eot) {
      text.push_back(t.piece);
    }
  }
  close(end);
  return out;
}

int seek_delta_after(const std::vector<int32_t>& tokens, int32_t timestamp_begin, int seek_end) {
  // As whisper.cpp: a timestamp is an id above timestamp_begin (0.00 moves
  // nothing); the decoder keeps its tokens up to the last timestamp.
  constexpr int FULL_WINDOW = 3000;
  size_t kept = tokens.size();
  while (kept > 0 && tokens[kept - 1] <= timestamp_begin) --kept;
  if (kept == 0) return FULL_WINDOW;
  if (kept > 1 && tokens[kept - 2] < timestamp_begin) return std::min(seek_end, FULL_WINDOW);
  return 2 * (tokens[kept - 1] - timestamp_begin);
}

void WindowTrace::saw_tokens(const void* decoder, std::vector<int32_t> ids) {
  std::lock_guard lock(mutex_);
  if (ids.empty()) {
    pass_.clear();
    ++attempts_;
  }
  for (auto& [d, seen] : pass_) {
    if (d == decoder) {
      seen = std::move(ids);
      return;
    }
  }
  pass_.emplace_back(decoder, std::move(ids));
}

int WindowTrace::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void WindowTrace::saw_progress(int percent) {
  std::lock_guard lock(mutex_);
  progress_.push_back(percent);
}

int WindowTrace::seek_delta(int32_t timestamp_begin, int seek_end) const {
  std::lock_guard lock(mutex_);
  // whisper.cpp reports progress at the top of its loop: once before the
  // window, once more after it has moved on, as 100 * frames / seek_end.
  if (progress_.size() < 2 || seek_end <= 0) return INT_MAX;
  const int reported = progress_[1];
  int best = INT_MAX;
  for (const auto& [decoder, seen] : pass_) {
    const int d = seek_delta_after(seen, timestamp_begin, seek_end);
    if (100LL * d / seek_end == reported) best = std::min(best, d);
  }
  if (best != INT_MAX) return best;
  return static_cast<int>((static_cast<long long>(reported) * seek_end + 99) / 100);
}

WindowInput whisper_input(std::span<const float> audio, size_t offset, size_t length) {
  WindowInput in;
  const size_t given = std::min(audio.size() - offset, length + SR);
  in.samples = audio.subspan(offset, given);
  if (given < MIN_DECODED_SAMPLES) {
    in.padding.assign(MIN_DECODED_SAMPLES, 0.0f);
    std::copy(in.samples.begin(), in.samples.end(), in.padding.begin());
    in.samples = in.padding;
  }
  return in;
}

size_t window_advance(int seek_delta, size_t length) {
  if (seek_delta <= 0) return 0;  // would never move on: take the window whole
  const size_t samples = static_cast<size_t>(seek_delta) * FRAME_SAMPLES;
  return samples >= length ? 0 : samples;
}

int alignment_preset(const GgmlHeader& h) {
  const bool english = h.n_vocab == 51864;
  switch (h.n_audio_layer) {
    case 4: return english ? WHISPER_AHEADS_TINY_EN : WHISPER_AHEADS_TINY;
    case 6: return english ? WHISPER_AHEADS_BASE_EN : WHISPER_AHEADS_BASE;
    case 12: return english ? WHISPER_AHEADS_SMALL_EN : WHISPER_AHEADS_SMALL;
    case 24: return english ? WHISPER_AHEADS_MEDIUM_EN : WHISPER_AHEADS_MEDIUM;
    case 32:
      if (h.n_mels != 128) return WHISPER_AHEADS_NONE;  // large-v1 or -v2: no telling which
      if (h.n_text_layer == 4) return WHISPER_AHEADS_LARGE_V3_TURBO;
      if (h.n_text_layer == 32) return WHISPER_AHEADS_LARGE_V3;
      return WHISPER_AHEADS_NONE;
    default: return WHISPER_AHEADS_NONE;
  }
}

int decoding_threads(unsigned cores, unsigned busy) {
  // Measured with the benchmark (bench/recogniser.cpp) on 8 cores: 7
  // threads ran fastest on an idle machine, 1.3 to 1.5 times faster than
  // whisper.cpp's default of 4; with other work on the cores, threads beyond
  // the free ones made each window many times slower.
  if (cores <= 1) return 1;
  const unsigned free = busy >= cores ? 1 : cores - busy;
  return static_cast<int>(std::max(1u, std::min(cores - 1, free)));
}

unsigned other_running(const std::string& loadavg, unsigned own) {
  // "1-min 5-min 15-min running/total last-pid"
  std::istringstream in(loadavg);
  double a = 0, b = 0, c = 0;
  unsigned running = 0;
  char slash = 0;
  if (!(in >> a >> b >> c >> running >> slash) || slash != '/') return 0;
  return running > own ? running - own : 0;
}

unsigned busy_tasks() {
  InputFile loadavg("/proc/loadavg");
  std::string line;
  std::getline(loadavg, line);
  // This process's running threads: whisper.cpp's, still spinning after the
  // last window, and the caller.
  unsigned own = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    InputFile stat(task.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "tid (name) S ...": the state follows the last parenthesis.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'R') ++own;
  }
  return other_running(line, own);
}

Json whisper_decoding_options(Json named) {
  Json out = Json::object();
  out["language"] = nullptr;
  out["prompt"] = Json::array();
  out["word_timestamps"] = true;
  out["whole_window"] = false;
  if (named.is_null()) return out;
  if (!named.is_object()) throw std::invalid_argument("decoding options must be named");
  for (auto it = named.begin(); it != named.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "language") {
      if (!v.is_null() && !v.is_string()) throw std::invalid_argument("decoding option \"language\" must be a code");
      out[key] = v;
    } else if (key == "prompt") {
      if (v.is_null()) continue;
      if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& t) { return t.is_number_integer(); }))
        throw std::invalid_argument("decoding option \"prompt\" must be a list of tokens");
      out[key] = v;
    } else if (key == "word_timestamps" || key == "whole_window") {
      if (!v.is_boolean()) throw std::invalid_argument("decoding option \"" + key + "\" must be true or false");
      out[key] = v;
    } else {
      throw std::invalid_argument("unknown decoding option \"" + key + "\"");
    }
  }
  return out;
}

}  // namespace detail
}  // namespace velatone::engine
