#include "support/ggml_model.h"

#include <string_view>

namespace velatone::testing {

namespace {

constexpr int32_t FILTER_BINS = 201;
// Constant-initialised: tests build their model bytes in their own static
// initialisers, which may run before this file's.
constexpr std::string_view TENSOR_NAME = "filler";

void put(std::string& out, int32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xff));
}

}  // namespace

size_t ggml_tensor_header_at(int32_t n_mels) {
  // Header, filter table, vocabulary count.
  return 56 + 4 * static_cast<size_t>(n_mels) * FILTER_BINS + 4;
}

std::string ggml_model_bytes(size_t size, int32_t ftype, int32_t n_mels) {
  // The magic number, the eleven hyperparameters in file order (vocabulary,
  // encoder context, width, heads, layers, decoder context, width, heads,
  // layers, mel bands, weight type) and the filter table's size.
  std::string out;
  for (int32_t v : {0x67676d6c, 51865, 1500, 384, 6, 4, 448, 384, 6, 4, n_mels, ftype, n_mels, FILTER_BINS}) put(out, v);
  out.append(4 * static_cast<size_t>(n_mels) * FILTER_BINS, '\0');
  put(out, 0);  // no tokens
  // One dimension, the name's length, type 24 (8-bit integers, so that any
  // size can be met), the values.
  const size_t tensor_header = 16 + TENSOR_NAME.size();
  const size_t values = size > out.size() + tensor_header ? size - out.size() - tensor_header : 1;
  for (int32_t v : {1, static_cast<int32_t>(TENSOR_NAME.size()), 24, static_cast<int32_t>(values)}) put(out, v);
  out += TENSOR_NAME;
  out.append(values, '\x01');
  return out;
}

}  // namespace velatone::testing
