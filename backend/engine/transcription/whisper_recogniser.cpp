#include "engine/transcription/whisper_recogniser.h"

#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "engine/transcription/model_download.h"

namespace velatone::engine {

namespace {

// whisper.cpp and ggml talk a lot on stderr; keep only warnings and errors,
// and not the one our window loop provokes on purpose.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  if (!text || std::strstr(text, "encoder_begin_callback returned false")) return;
  std::fputs(text, stderr);
}

// What whisper.cpp's callbacks saw during one window's call.
struct WindowWatch {
  int encodes = 0;         // encoder runs started
  int progress_calls = 0;  // times round whisper.cpp's own window loop
  int last_progress = 0;   // per cent of the slice passed at the last time round
};

// Lets the first window be encoded and stops whisper.cpp before a second one,
// which it would prime with the text just decoded.
bool one_encode_only(whisper_context*, whisper_state*, void* user) {
  return ++static_cast<WindowWatch*>(user)->encodes == 1;
}

void watch_progress(whisper_context*, whisper_state*, int progress, void* user) {
  auto* w = static_cast<WindowWatch*>(user);
  ++w->progress_calls;
  w->last_progress = progress;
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
  auto m = std::make_unique<Model>();
  m->file = file;
  m->ctx = whisper_init_from_file_with_params(file.c_str(), cparams);
  if (!m->ctx) throw RecogniserError("Could not load the speech model " + file.string());
  model_ = std::move(m);
}

namespace {

// The text tokens of a segment, special and timestamp tokens left out.
std::vector<detail::TokenPiece> text_tokens(whisper_context* ctx, int segment) {
  std::vector<detail::TokenPiece> out;
  const whisper_token eot = whisper_token_eot(ctx);
  const int n = whisper_full_n_tokens(ctx, segment);
  for (int j = 0; j < n; ++j) {
    if (whisper_full_get_token_id(ctx, segment, j) >= eot) continue;
    const char* piece = whisper_full_get_token_text(ctx, segment, j);
    whisper_token_data data = whisper_full_get_token_data(ctx, segment, j);
    out.push_back({piece ? piece : "", data.t0, data.t1});
  }
  return out;
}

detail::DecodedWindow decode_window(whisper_context* ctx, std::span<const float> audio, size_t offset,
                                    size_t length, const Json& options) {
  // The default thread count (at most 4) is kept: more threads make
  // whisper.cpp far slower as soon as other work competes for the cores.
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.no_context = true;
  p.carry_initial_prompt = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.print_special = false;
  p.token_timestamps = options.at("word_timestamps").get<bool>();

  const Json& lang = options.at("language");
  std::string code = lang.is_string() ? lang.get<std::string>() : "auto";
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

  int rc = whisper_full(ctx, p, audio.data() + offset, static_cast<int>(length));
  if (rc != 0) throw RecogniserError("Speech recognition failed (whisper.cpp error " + std::to_string(rc) + ")");

  detail::DecodedWindow out;
  const double base = static_cast<double>(offset) / SR;
  const int n = whisper_full_n_segments(ctx);
  int64_t last_end = 0;
  for (int i = 0; i < n; ++i) {
    Json s = Json::object();
    s["start"] = base + seconds(whisper_full_get_segment_t0(ctx, i));
    last_end = whisper_full_get_segment_t1(ctx, i);
    s["end"] = base + seconds(last_end);
    const char* text = whisper_full_get_segment_text(ctx, i);
    s["text"] = utf8(text ? text : "");
    s["words"] = detail::words_from_tokens(text_tokens(ctx, i), base);
    out.segments.push_back(std::move(s));
  }
  if (!lang.is_string()) out.language = whisper_lang_str(whisper_full_lang_id(ctx));

  const bool slice_done = watch.progress_calls < 2 || watch.last_progress >= 100;
  out.advance = detail::window_advance(slice_done, n, last_end);
  return out;
}

}  // namespace

Json WhisperRecogniser::transcribe(std::span<const float> audio, const RecognitionRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.language) check_language(*request.language);
  load(locate_model(request.model, module_));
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
                                  return decode_window(ctx, audio, offset, length, options);
                                });
}

namespace detail {

Json words_from_tokens(const std::vector<TokenPiece>& tokens, double base) {
  Json words = Json::array();
  std::string bytes;
  int64_t t0 = 0, t1 = 0;
  auto flush = [&] {
    if (bytes.empty()) return;
    Json w = Json::object();
    w["word"] = utf8(bytes);
    w["start"] = base + seconds(t0);
    w["end"] = base + seconds(std::max(t0, t1));
    words.push_back(std::move(w));
    bytes.clear();
  };
  for (const TokenPiece& t : tokens) {
    if (t.bytes.empty()) continue;
    if (t.bytes[0] == ' ' || bytes.empty()) {
      flush();
      t0 = t.t0;
    }
    bytes += t.bytes;
    t1 = t.t1;
  }
  flush();
  return words;
}

size_t window_advance(bool slice_done, int segments, int64_t last_end) {
  // whisper.cpp tells, on its second time round, how far into the slice it
  // would go on. All of it: the window is done. Less: it cut its last
  // segment off, so the next window starts where the last whole segment
  // ended. A window without segments is skipped whole.
  if (slice_done || segments == 0 || last_end <= 0) return 0;
  return static_cast<size_t>(last_end) * FRAME_SAMPLES;
}

Json whisper_decoding_options(Json named) {
  Json out = Json::object();
  out["language"] = nullptr;
  out["prompt"] = Json::array();
  out["word_timestamps"] = true;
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
    } else if (key == "word_timestamps") {
      if (!v.is_boolean()) throw std::invalid_argument("decoding option \"word_timestamps\" must be true or false");
      out[key] = v;
    } else {
      throw std::invalid_argument("unknown decoding option \"" + key + "\"");
    }
  }
  return out;
}

}  // namespace detail
}  // namespace velatone::engine
