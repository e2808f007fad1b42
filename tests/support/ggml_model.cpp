#include "support/ggml_model.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <functional>
#include <map>
#include <sstream>

#include "engine/transcription/ggml_model.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"

namespace velatone::testing {

namespace {

constexpr int32_t FILTER_BINS = 201;
constexpr int32_t WIDTH = 32;

void put(std::string& out, int32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xff));
}

// Header, filter table, vocabulary count and the blank token.
size_t prefix_size(int32_t n_mels) { return 56 + 4 * static_cast<size_t>(n_mels) * FILTER_BINS + 4 + 5; }

}  // namespace

size_t ggml_tensor_header_at(int32_t n_mels) { return prefix_size(n_mels); }

std::string with_zero_tensors(std::string prefix, const std::function<void(const std::string&, char*)>& fill) {
  std::istringstream in(prefix);
  const auto header = engine::detail::read_ggml_header(in);
  if (!header) return prefix;
  for (const engine::detail::GgmlTensor& t : engine::detail::whisper_tensors(*header)) {
    int32_t dims = 4;
    while (dims > 1 && t.shape[static_cast<size_t>(dims - 1)] == 1) --dims;
    put(prefix, dims);
    put(prefix, static_cast<int32_t>(t.name.size()));
    put(prefix, t.type);
    for (int32_t d = 0; d < dims; ++d) put(prefix, static_cast<int32_t>(t.shape[static_cast<size_t>(d)]));
    prefix += t.name;
    const size_t at = prefix.size();
    prefix.append(t.bytes, '\0');
    if (fill) fill(t.name, prefix.data() + at);
  }
  return prefix;
}

std::string ggml_model_bytes(size_t size, int32_t ftype, int32_t n_mels) {
  // The magic number, the eleven hyperparameters in file order (vocabulary,
  // encoder context, width, heads, layers, decoder context, width, heads,
  // layers, mel bands, weight type) and the filter table's size.
  std::string out;
  for (int32_t v : {0x67676d6c, 51865, 1500, WIDTH, 1, 1, 448, WIDTH, 1, 1, n_mels, ftype, n_mels, FILTER_BINS})
    put(out, v);
  out.append(4 * static_cast<size_t>(n_mels) * FILTER_BINS, '\0');
  // The blank token, which whisper.cpp looks up by its text.
  std::string blank;
  put(blank, 1);
  blank += ' ';
  std::string whole = with_zero_tensors(out + std::string("\x01\0\0\0", 4) + blank);
  if (whole.size() + 4 >= size) return whole;
  // A second token of filler bytes makes up the difference.
  const size_t filler = size - whole.size() - 4;
  put(out, 2);
  out += blank;
  put(out, static_cast<int32_t>(filler));
  out.append(filler, 'x');
  return with_zero_tensors(std::move(out));
}

namespace {

// The bytes of the shared tiny ggml model; "" when it is absent.
std::string shared_tiny_model() {
  const std::filesystem::path shared = shared_dir();
  const std::filesystem::path tiny = shared.empty() ? std::filesystem::path() : shared / "models" / "for-tests-ggml-tiny.bin";
  std::error_code ec;
  return tiny.empty() || !std::filesystem::exists(tiny, ec) ? std::string() : read_text(tiny);
}

}  // namespace

std::filesystem::path zero_tiny_model() {
  static std::filesystem::path made;
  if (!made.empty()) return made;
  std::string bytes = shared_tiny_model();
  if (bytes.empty()) return {};
  // ftype 2: 4-bit blocks, a quarter of the f16 size.
  for (int i = 0; i < 4; ++i) bytes[44 + static_cast<size_t>(i)] = i == 0 ? 2 : 0;
  // All zeros but three values: the decoder's last norm puts out 1 in its
  // first place whatever comes in, and only the embeddings of end-of-text
  // and of the timestamp 0.00 have anything (28) there. whisper.cpp never
  // starts with end-of-text, so every decoding is that timestamp and the
  // end, both sure: no text, and no retry at a higher temperature.
  constexpr size_t WIDTH_OF_TINY = 384, END_OF_TEXT = 50257, FIRST_TIMESTAMP = 50364;
  constexpr size_t BLOCK = 18;  // 4-bit block: f16 scale, 16 bytes
  auto fill = [&](const std::string& name, char* data) {
    if (name == "decoder.ln.bias") {
      const float one = 1.0f;
      std::memcpy(data, &one, sizeof one);
    } else if (name == "decoder.token_embedding.weight") {
      for (size_t token : {END_OF_TEXT, FIRST_TIMESTAMP}) {
        char* block = data + token * (WIDTH_OF_TINY / 32) * BLOCK;
        block[0] = 0x00;  // scale 4.0 as f16 (0x4400)
        block[1] = 0x44;
        std::memset(block + 2, 0x88, 16);    // every value (nibble - 8) zero...
        block[2] = static_cast<char>(0x8f);  // ...but the first: 7 × 4
      }
    }
  };
  static TempDir dir;
  made = dir.path() / "ggml-tiny-decodes-nothing.bin";
  write_text(made, with_zero_tensors(std::move(bytes), fill));
  return made;
}

namespace {

// A model made from the shared tiny test model (its vocabulary and filters,
// one f16 layer each side, zeros elsewhere) whose decoder writes the same
// tokens in every window whatever the audio: the timestamp 0.00, " Hello.",
// the timestamp `step` (in 20 ms units) twice, then `tail` (words of the
// vocabulary, each with its leading space, and a full stop) when it is not
// empty, then the end. Written to `name` in a folder of the process's own;
// "" when the shared folder is absent or a word is not in the vocabulary.
std::filesystem::path scripted_steps(const std::string& name, int32_t step, const std::vector<std::string>& tail) {
  std::string bytes = shared_tiny_model();
  if (bytes.empty()) return {};
  auto get = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  auto set = [&](size_t at, int32_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); };
  // One layer each side (so whisper.cpp times words by its heuristic, with
  // no alignment heads), f16 weights.
  set(20, 1);
  set(36, 1);
  set(44, 1);
  const size_t width = static_cast<size_t>(get(12)), text_ctx = static_cast<size_t>(get(24));
  // The vocabulary's ids of the text tokens.
  std::map<std::string, int32_t> ids;
  for (const std::string& word : tail) ids[word] = -1;
  ids[" Hello"] = ids["."] = -1;
  size_t at = 48;
  at += 8 + 4 * static_cast<size_t>(get(48)) * static_cast<size_t>(get(52));
  const int32_t count = get(at);
  at += 4;
  for (int32_t id = 0; id < count; ++id) {
    const auto length = static_cast<size_t>(get(at));
    if (auto it = ids.find(bytes.substr(at + 4, length)); it != ids.end() && it->second < 0) it->second = id;
    at += 4 + length;
  }
  for (const auto& [word, id] : ids)
    if (id < 0) return {};

  // The decoder's output at position p is LN(E[token_p] + P[p]) . E^T: with
  // every block adding nothing, P[p] picks the token that follows. Each
  // token the script uses gets a direction of its own (+1 and -1 in two
  // places, mean zero), its embedding 3 along it, and the position before
  // it 12 along it, so it wins by far.
  constexpr int32_t END_OF_TEXT = 50257, FIRST_TIMESTAMP = 50364;
  std::vector<int32_t> script = {FIRST_TIMESTAMP, ids[" Hello"], ids["."], FIRST_TIMESTAMP + step,
                                 FIRST_TIMESTAMP + step};
  for (const std::string& word : tail) script.push_back(ids[word]);
  if (!tail.empty()) script.push_back(ids["."]);
  script.push_back(END_OF_TEXT);
  std::vector<int32_t> used;
  for (int32_t token : script)
    if (std::find(used.begin(), used.end(), token) == used.end()) used.push_back(token);
  auto direction = [&](int32_t token) {
    return static_cast<size_t>(2 * (std::find(used.begin(), used.end(), token) - used.begin()));
  };
  auto fill = [&](const std::string& tensor, char* data) {
    if (tensor == "decoder.ln.weight") {
      for (size_t i = 0; i < width; ++i) {
        const float one = 1.0f;
        std::memcpy(data + 4 * i, &one, sizeof one);
      }
    } else if (tensor == "decoder.token_embedding.weight") {
      for (int32_t token : used) {
        char* row = data + 2 * width * static_cast<size_t>(token);
        const size_t d = direction(token);
        const uint16_t plus = 0x4200, minus = 0xc200;  // 3.0 and -3.0 as f16
        std::memcpy(row + 2 * d, &plus, 2);
        std::memcpy(row + 2 * (d + 1), &minus, 2);
      }
    } else if (tensor == "decoder.positional_embedding") {
      // The prompt (start, language, task) fills positions 0 to 2; the
      // output at 2 + k gives script[k], and the end after the script.
      for (size_t p = 2; p < text_ctx; ++p) {
        const int32_t next = p - 2 < script.size() ? script[p - 2] : END_OF_TEXT;
        const size_t d = direction(next);
        const float plus = 12.0f, minus = -12.0f;
        std::memcpy(data + 4 * (p * width + d), &plus, 4);
        std::memcpy(data + 4 * (p * width + d + 1), &minus, 4);
      }
    }
  };
  // The tensors follow the vocabulary in the model whisper.cpp reads.
  bytes.resize(at);
  static TempDir dir;
  const std::filesystem::path made = dir.path() / name;
  write_text(made, with_zero_tensors(std::move(bytes), fill));
  return made;
}

}  // namespace

std::filesystem::path step_model() {
  static const std::filesystem::path made = scripted_steps("ggml-step-20ms.bin", 1, {});
  return made;
}

std::filesystem::path early_close_model() {
  static const std::filesystem::path made = scripted_steps("ggml-early-close.bin", 31, {" After", " the", " quiet"});
  return made;
}

std::filesystem::path open_segment_model() {
  static std::filesystem::path made;
  if (!made.empty()) return made;
  const std::filesystem::path script = stand_in_model("script-whisper.bin");
  if (script.empty()) return {};
  std::string bytes = read_text(script);
  auto get = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  // Past the header, the filters and the vocabulary, the tensors: dimensions,
  // name length and type (0 f32, 1 f16), the shape, the name, the data.
  size_t at = 48;
  at += 8 + 4 * static_cast<size_t>(get(48)) * static_cast<size_t>(get(52));
  const int32_t count = get(at);
  at += 4;
  for (int32_t id = 0; id < count; ++id) at += 4 + static_cast<size_t>(get(at));
  struct Tensor {
    size_t data = 0, width = 0, rows = 0;
  };
  std::map<std::string, Tensor> tensors;
  while (at + 12 <= bytes.size()) {
    const int32_t dims = get(at), name_length = get(at + 4), type = get(at + 8);
    at += 12;
    size_t elements = 1;
    Tensor t;
    for (int32_t d = 0; d < dims; ++d) {
      const auto n = static_cast<size_t>(get(at + 4 * static_cast<size_t>(d)));
      elements *= n;
      (d == 0 ? t.width : t.rows) = n;
    }
    at += 4 * static_cast<size_t>(dims);
    const std::string name = bytes.substr(at, static_cast<size_t>(name_length));
    at += static_cast<size_t>(name_length);
    t.data = at;
    tensors[name] = t;
    at += elements * (type == 1 ? 2 : 4);
  }
  const auto positions = tensors.find("decoder.positional_embedding");
  const auto tokens = tensors.find("decoder.token_embedding.weight");
  if (positions == tensors.end() || tokens == tensors.end()) return {};
  // The decoder's output at position p follows P[p] (see make_whisper.py):
  // the first position whose row points at the second sentence's closing
  // timestamp <|9.00|> gets the last row's, which points at the end.
  const size_t width = positions->second.width, rows = positions->second.rows;
  auto row = [&](size_t p) { return bytes.data() + positions->second.data + 4 * width * p; };
  auto half = [](uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ffu;
    const uint32_t bits = exponent == 0 ? sign : sign | ((exponent + 112) << 23) | (mantissa << 13);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  };
  constexpr size_t CLOSING = 50364 + 450;
  const char* embedding = bytes.data() + tokens->second.data + 2 * width * CLOSING;
  for (size_t p = 0; p < rows; ++p) {
    float dot = 0;
    for (size_t i = 0; i < width; ++i) {
      float v;
      uint16_t h;
      std::memcpy(&v, row(p) + 4 * i, sizeof v);
      std::memcpy(&h, embedding + 2 * i, sizeof h);
      dot += v * half(h);
    }
    if (dot > 1.0f) {
      std::memcpy(row(p), row(rows - 1), 4 * width);
      static TempDir dir;
      made = dir.path() / "ggml-open-segment.bin";
      write_text(made, bytes);
      return made;
    }
  }
  return {};
}

}  // namespace velatone::testing
