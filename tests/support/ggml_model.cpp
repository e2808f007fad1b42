#include "support/ggml_model.h"

namespace velatone::testing {

std::string ggml_model_bytes(size_t size, int32_t ftype) {
  // The magic number, the eleven hyperparameters in file order (vocabulary,
  // encoder context, width, heads, layers, decoder context, width, heads,
  // layers, mel bands, weight type) and the filter table's size.
  const int32_t fields[] = {0x67676d6c, 51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, ftype, 80, 201};
  std::string out;
  for (int32_t v : fields)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xff));
  if (out.size() < size) out.append(size - out.size(), '\x01');
  return out;
}

}  // namespace velatone::testing
