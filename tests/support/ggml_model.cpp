#include "support/ggml_model.h"

#include <cstring>
#include <functional>
#include <sstream>

#include "engine/transcription/ggml_model.h"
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

std::filesystem::path zero_tiny_model() {
  static std::filesystem::path made;
  if (!made.empty()) return made;
  const std::filesystem::path shared = shared_dir();
  const std::filesystem::path tiny = shared.empty() ? std::filesystem::path() : shared / "models" / "for-tests-ggml-tiny.bin";
  std::error_code ec;
  if (tiny.empty() || !std::filesystem::exists(tiny, ec)) return {};
  std::string bytes = read_text(tiny);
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

}  // namespace velatone::testing
