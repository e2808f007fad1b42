#include "engine/transcription/ggml_model.h"

#include <ggml.h>
#include <whisper.h>

#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "common/files.h"
#include "engine/transcription/whisper_recogniser.h"

namespace velatone::engine {

namespace fs = std::filesystem;

namespace {

// The magic number, eleven hyperparameters and the filter table's size.
constexpr size_t HEADER_BYTES = 56;
// whisper's own tensor names are under 64 bytes.
constexpr int32_t MAX_TENSOR_NAME = 256;

// Little-endian values read from a model file, with the count of bytes
// still ahead, so that no size in the file is trusted before it is known
// to fit.
class Walk {
 public:
  static constexpr uint64_t SHORT_SKIP = 4096;

  Walk(std::istream& in, uint64_t size, uint64_t at) : in_(in), left_(size - at) {}

  uint64_t left() const { return left_; }

  std::optional<int32_t> i32() {
    unsigned char b[4];
    if (left_ < 4 || !in_.read(reinterpret_cast<char*>(b), 4)) return std::nullopt;
    left_ -= 4;
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  }

  // The next `n` bytes (at most MAX_TENSOR_NAME); nullopt when the file has
  // fewer.
  std::optional<std::string> text(uint32_t n) {
    if (n > left_) return std::nullopt;
    std::string out(n, '\0');
    if (!in_.read(out.data(), n)) return std::nullopt;
    left_ -= n;
    return out;
  }

  // Moves past `n` bytes; false when the file has fewer. Short runs (the
  // vocabulary's tokens) are read through the buffer, since every seek
  // drops it; the weights are passed with a seek.
  bool skip(uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    if (n <= SHORT_SKIP) {
      in_.ignore(static_cast<std::streamsize>(n));
      return in_.gcount() == static_cast<std::streamsize>(n);
    }
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    return static_cast<bool>(in_);
  }

 private:
  std::istream& in_;
  uint64_t left_;
};

std::string shape_text(const std::array<int64_t, 4>& shape) {
  size_t dims = 4;
  while (dims > 1 && shape[dims - 1] == 1) --dims;
  std::string out = "[";
  for (size_t d = 0; d < dims; ++d) out += (d ? ", " : "") + std::to_string(shape[d]);
  return out + "]";
}

// Why the weights' part of the file, after the header, would overrun one of
// whisper.cpp's buffers, take memory the file does not hold or leave a
// tensor unread; "" when it would not. Its loader reads, in order: the mel
// filters as floats, a vocabulary count and each token's length and bytes,
// then tensors to the end of the file, each as its number of dimensions,
// name length and type, the dimensions, the name and the data. It stops
// where fewer bytes than a tensor's first three values are left.
std::string layout_problem(std::istream& in, uint64_t size, const detail::GgmlHeader& h) {
  const auto n = [](int64_t v) { return std::to_string(v); };
  Walk walk(in, size, HEADER_BYTES);
  if (!walk.skip(uint64_t{4} * static_cast<uint32_t>(h.filter_mels) * static_cast<uint32_t>(h.filter_bins)))
    return "the file ends inside its mel filters";
  const std::optional<int32_t> tokens = walk.i32();
  if (!tokens) return "the file ends before its vocabulary";
  // whisper.cpp adds the special tokens a file leaves out, but sizes its
  // logits by the header: one token more is an assertion at decoding.
  if (*tokens > h.n_vocab)
    return "its vocabulary lists " + n(*tokens) + " tokens, more than the " + n(h.n_vocab) + " of its header (n_vocab)";
  // whisper.cpp looks the blank token up by its text at every decoding.
  bool blank = false;
  for (int32_t i = 0; i < *tokens; ++i) {
    const std::optional<int32_t> length = walk.i32();
    if (length && *length == 1) {
      const std::optional<std::string> text = walk.text(1);
      if (!text) return "the file ends inside token " + n(i) + " of its vocabulary";
      blank = blank || *text == " ";
      continue;
    }
    if (!length || !walk.skip(static_cast<uint32_t>(*length)))
      return "the file ends inside token " + n(i) + " of its vocabulary";
  }
  if (!blank) return "its vocabulary lacks the blank token \" \", which whisper.cpp looks up";
  const std::vector<detail::GgmlTensor> expected = detail::whisper_tensors(h);
  std::unordered_map<std::string, const detail::GgmlTensor*> unread;
  for (const detail::GgmlTensor& t : expected) unread.emplace(t.name, &t);
  std::unordered_set<std::string> read;
  for (int tensor = 1; walk.left() >= 12; ++tensor) {
    const std::string which = "tensor " + n(tensor);
    const int32_t dims = *walk.i32(), name = *walk.i32(), type = *walk.i32();
    if (dims < 1 || dims > 4) return which + " has " + n(dims) + " dimensions, where whisper.cpp takes 1 to 4";
    if (name < 1 || name > MAX_TENSOR_NAME)
      return which + " has a name of " + n(name) + " bytes, where whisper.cpp takes 1 to " + n(MAX_TENSOR_NAME);
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0)
      return which + " has the weight type " + n(type) + ", which ggml does not know";
    const auto ggml = static_cast<ggml_type>(type);
    // whisper.cpp counts a tensor's values in 32 bits.
    int64_t values = 1;
    std::array<int64_t, 4> shape = {1, 1, 1, 1};
    for (int32_t d = 0; d < dims; ++d) {
      const std::optional<int32_t> extent = walk.i32();
      if (!extent) return "the file ends inside the header of " + which;
      if (*extent < 1) return which + " has a dimension of " + n(*extent) + ", where each must be positive";
      shape[static_cast<size_t>(d)] = *extent;
      values *= *extent;
      if (values > std::numeric_limits<int32_t>::max()) return which + " holds more values than whisper.cpp counts";
    }
    if (shape[0] % ggml_blck_size(ggml) != 0)
      return which + " has rows of " + n(shape[0]) + " values, which do not fill whole blocks of its weight type";
    const uint64_t bytes = static_cast<uint64_t>(values) / static_cast<uint64_t>(ggml_blck_size(ggml)) *
                           ggml_type_size(ggml);
    const std::optional<std::string> label_read = walk.text(static_cast<uint32_t>(name));
    if (!label_read) return "the file ends inside the header of " + which;
    const std::string& label = *label_read;
    // whisper.cpp refuses a name it does not know, and counts a tensor read
    // twice as two, so that one left out would go unnoticed.
    if (read.count(label)) return "it holds the tensor \"" + label + "\" twice";
    const auto it = unread.find(label);
    if (it == unread.end()) return which + " has a name whisper.cpp does not know";
    const detail::GgmlTensor& want = *it->second;
    if (shape != want.shape)
      return "its tensor \"" + label + "\" has the shape " + shape_text(shape) + " where its header makes it " +
             shape_text(want.shape);
    if (type != want.type)
      return "its tensor \"" + label + "\" has the weight type " + ggml_type_name(ggml) + " where whisper.cpp makes it " +
             ggml_type_name(static_cast<ggml_type>(want.type));
    read.insert(label);
    unread.erase(it);
    if (!walk.skip(bytes)) return "the data of " + which + " runs past the end of the file";
  }
  if (read.empty()) return "it holds none of the " + n(static_cast<int64_t>(expected.size())) + " tensors whisper.cpp needs";
  for (const detail::GgmlTensor& t : expected)
    if (unread.count(t.name))
      return "it lacks the tensor \"" + t.name + "\"" +
             (unread.size() > 1 ? " and " + n(static_cast<int64_t>(unread.size() - 1)) + " others" : "");
  return "";
}

std::string model_problem(std::istream& in) {
  const std::optional<detail::GgmlHeader> header = detail::read_ggml_header(in);
  if (!header) return "it is not a ggml model file";
  if (std::string problem = detail::ggml_model_problem(*header); !problem.empty()) return problem;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(static_cast<std::streamoff>(HEADER_BYTES));
  if (!in) return "it cannot be read";
  return layout_problem(in, size, *header);
}

}  // namespace

std::string speech_model_problem(const fs::path& file) {
  InputFile in(file);
  if (!in) return "it cannot be read";
  return model_problem(in);
}

std::string speech_model_bytes_problem(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  return model_problem(in);
}

namespace detail {

std::optional<GgmlHeader> read_ggml_header(const fs::path& file) {
  InputFile in(file);
  return read_ggml_header(in);
}

std::optional<GgmlHeader> read_ggml_header(std::istream& in) {
  // The magic number, then eleven 32-bit little-endian hyperparameters:
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
  // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
  // then the filter table's n_mel and n_fft.
  unsigned char bytes[HEADER_BYTES];
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
  auto at = [&](int i) {
    const unsigned char* b = bytes + 4 * i;
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  };
  if (static_cast<uint32_t>(at(0)) != 0x67676d6cu) return std::nullopt;
  GgmlHeader h;
  h.n_vocab = at(1);
  h.n_audio_ctx = at(2);
  h.n_audio_state = at(3);
  h.n_audio_head = at(4);
  h.n_audio_layer = at(5);
  h.n_text_ctx = at(6);
  h.n_text_state = at(7);
  h.n_text_head = at(8);
  h.n_text_layer = at(9);
  h.n_mels = at(10);
  h.ftype = at(11);
  h.filter_mels = at(12);
  h.filter_bins = at(13);
  return h;
}

namespace {

struct SizeLimit {
  int32_t value;
  int32_t limit;  // large-v3's
  const char* name;
};

// The header's sizes with those of the largest published model, large-v3.
std::array<SizeLimit, 9> size_limits(const GgmlHeader& h) {
  return {{{h.n_vocab, 51866, "n_vocab"},
           {h.n_audio_ctx, 1500, "n_audio_ctx"},
           {h.n_audio_state, 1280, "n_audio_state"},
           {h.n_audio_head, 20, "n_audio_head"},
           {h.n_audio_layer, 32, "n_audio_layer"},
           {h.n_text_ctx, 448, "n_text_ctx"},
           {h.n_text_state, 1280, "n_text_state"},
           {h.n_text_head, 20, "n_text_head"},
           {h.n_text_layer, 32, "n_text_layer"}}};
}

}  // namespace

std::string ggml_model_problem(const GgmlHeader& h) {
  const auto n = [](int32_t v) { return std::to_string(v); };
  const int32_t ftype = h.ftype % GGML_QNT_VERSION_FACTOR;
  if (ftype == GGML_FTYPE_ALL_F32)
    return "its weights are all 32-bit floats, which whisper.cpp cannot decode with (use an f16 or quantised model)";
  // ggml_ftype_to_ggml_type stops the process on any other value.
  const bool mapped = ftype == GGML_FTYPE_MOSTLY_F16 || ftype == GGML_FTYPE_MOSTLY_Q4_0 ||
                      ftype == GGML_FTYPE_MOSTLY_Q4_1 ||
                      (ftype >= GGML_FTYPE_MOSTLY_Q8_0 && ftype <= GGML_FTYPE_MOSTLY_Q1_0);
  if (!mapped) return "its weight type (ftype " + n(h.ftype) + ") is not one whisper.cpp knows";
  for (int32_t v : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_audio_layer, h.n_text_ctx,
                    h.n_text_state, h.n_text_head, h.n_text_layer, h.n_mels})
    if (v <= 0) return "its header holds a size that is not positive (" + n(v) + ")";
  for (const auto& [value, limit, name] : size_limits(h))
    if (value > 2 * limit)
      return "its header gives " + std::string(name) + " " + n(value) +
             ", more than twice the largest published model's " + n(limit);
  if (h.n_mels != 80 && h.n_mels != 128)
    return "its " + n(h.n_mels) + " mel bands are not the 80 or 128 whisper.cpp works with";
  if (h.n_text_state != h.n_audio_state)
    return "its decoder width (" + n(h.n_text_state) + ") differs from its encoder width (" + n(h.n_audio_state) + ")";
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return "its width (" + n(h.n_audio_state) + ") is not a whole multiple of its attention heads (" +
           n(h.n_audio_head) + " and " + n(h.n_text_head) + ")";
  const int64_t block = ggml_blck_size(ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype)));
  if (h.n_audio_state % block != 0)
    return "its width (" + n(h.n_audio_state) + ") does not fill whole blocks of its weight type (" +
           std::to_string(block) + " values)";
  // whisper.cpp's special tokens have fixed ids up to the last timestamp
  // of the English vocabulary.
  constexpr int32_t ENGLISH_VOCABULARY = 51864;
  if (h.n_vocab < ENGLISH_VOCABULARY)
    return "its vocabulary (" + n(h.n_vocab) + " tokens) is smaller than whisper's (" + n(ENGLISH_VOCABULARY) + ")";
  // A multilingual vocabulary holds one token for each language after the
  // start token, which whisper.cpp names from its own table.
  constexpr int32_t MULTILINGUAL_VOCABULARY = 51865;
  const int32_t languages = whisper_lang_max_id() + 1;
  const int32_t language_tokens = h.n_vocab - 51766;  // as whisper.cpp counts them
  if (h.n_vocab >= MULTILINGUAL_VOCABULARY && language_tokens > languages)
    return "its vocabulary (" + n(h.n_vocab) + " tokens) has more language tokens than whisper.cpp's " + n(languages) +
           " languages";
  // The decoder's batch takes the start tokens and half the context of
  // earlier text; a smaller context overruns it.
  constexpr int32_t MIN_TEXT_CTX = 32;
  if (h.n_text_ctx < MIN_TEXT_CTX)
    return "its text context (" + n(h.n_text_ctx) + " tokens) is too small to decode; whisper.cpp needs at least " +
           n(MIN_TEXT_CTX);
  // Word alignment, which whisper.cpp turns on for the published layer
  // counts, reads a whole 30 s window of audio frames.
  constexpr int32_t WINDOW_AUDIO_CTX = 1500;
  if (alignment_preset(h) != WHISPER_AHEADS_NONE && h.n_audio_ctx < WINDOW_AUDIO_CTX)
    return "its audio context (" + n(h.n_audio_ctx) + ") is too small for the word alignment whisper.cpp makes for " +
           n(h.n_audio_layer) + " audio layers, which needs " + n(WINDOW_AUDIO_CTX);
  if (h.filter_mels != h.n_mels || h.filter_bins != WHISPER_N_FFT / 2 + 1)
    return "its mel filters (" + n(h.filter_mels) + " bands of " + n(h.filter_bins) + " bins) do not fit its " +
           n(h.n_mels) + " mel bands";
  return "";
}

std::vector<GgmlTensor> whisper_tensors(const GgmlHeader& h) {
  const int ftype = h.ftype % GGML_QNT_VERSION_FACTOR;
  const int w = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));  // weights
  const int v = GGML_TYPE_F16;  // convolutions (all-f32 models are refused)
  const int f = GGML_TYPE_F32;  // biases, norms and positions
  const int64_t a = h.n_audio_state, t = h.n_text_state;
  std::vector<GgmlTensor> out;
  auto add = [&](std::string name, std::array<int64_t, 4> shape, int type) {
    const auto ggml = static_cast<ggml_type>(type);
    const auto values = static_cast<uint64_t>(shape[0] * shape[1] * shape[2] * shape[3]);
    out.push_back({std::move(name), shape, type, values / ggml_blck_size(ggml) * ggml_type_size(ggml)});
  };
  add("encoder.positional_embedding", {a, h.n_audio_ctx, 1, 1}, f);
  add("encoder.conv1.weight", {3, h.n_mels, a, 1}, v);
  add("encoder.conv1.bias", {1, a, 1, 1}, f);
  add("encoder.conv2.weight", {3, a, a, 1}, v);
  add("encoder.conv2.bias", {1, a, 1, 1}, f);
  add("encoder.ln_post.weight", {a, 1, 1, 1}, f);
  add("encoder.ln_post.bias", {a, 1, 1, 1}, f);
  // One attention block: its norm, query, key (no bias), value and output.
  auto attention = [&](const std::string& prefix, const std::string& ln, const std::string& attn, int64_t s) {
    add(prefix + ln + ".weight", {s, 1, 1, 1}, f);
    add(prefix + ln + ".bias", {s, 1, 1, 1}, f);
    add(prefix + attn + ".query.weight", {s, s, 1, 1}, w);
    add(prefix + attn + ".query.bias", {s, 1, 1, 1}, f);
    add(prefix + attn + ".key.weight", {s, s, 1, 1}, w);
    add(prefix + attn + ".value.weight", {s, s, 1, 1}, w);
    add(prefix + attn + ".value.bias", {s, 1, 1, 1}, f);
    add(prefix + attn + ".out.weight", {s, s, 1, 1}, w);
    add(prefix + attn + ".out.bias", {s, 1, 1, 1}, f);
  };
  auto mlp = [&](const std::string& prefix, int64_t s) {
    add(prefix + "mlp_ln.weight", {s, 1, 1, 1}, f);
    add(prefix + "mlp_ln.bias", {s, 1, 1, 1}, f);
    add(prefix + "mlp.0.weight", {s, 4 * s, 1, 1}, w);
    add(prefix + "mlp.0.bias", {4 * s, 1, 1, 1}, f);
    add(prefix + "mlp.2.weight", {4 * s, s, 1, 1}, w);
    add(prefix + "mlp.2.bias", {s, 1, 1, 1}, f);
  };
  for (int32_t i = 0; i < h.n_audio_layer; ++i) {
    const std::string prefix = "encoder.blocks." + std::to_string(i) + ".";
    mlp(prefix, a);
    attention(prefix, "attn_ln", "attn", a);
  }
  add("decoder.positional_embedding", {t, h.n_text_ctx, 1, 1}, f);
  add("decoder.token_embedding.weight", {t, h.n_vocab, 1, 1}, w);
  add("decoder.ln.weight", {t, 1, 1, 1}, f);
  add("decoder.ln.bias", {t, 1, 1, 1}, f);
  for (int32_t i = 0; i < h.n_text_layer; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    mlp(prefix, t);
    attention(prefix, "attn_ln", "attn", t);
    attention(prefix, "cross_attn_ln", "cross_attn", t);
  }
  return out;
}

}  // namespace detail
}  // namespace velatone::engine
