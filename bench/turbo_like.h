// A synthetic speech model of large-v3-turbo's shape, for benchmarks that
// need a model of the real size (zero weights: the same work as real ones).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ggml_model.h"

namespace velatone::bench {

// large-v3-turbo's header with `layers` encoder layers (32 for the real
// model, 1.6 GB), f16, zero weights; made in `dir` once.
inline std::filesystem::path turbo_like(const std::filesystem::path& dir, int32_t layers) {
  const std::filesystem::path file = dir / ("turbo-" + std::to_string(layers) + ".bin");
  if (std::filesystem::exists(file)) return file;
  std::string bytes;
  auto put = [&](int32_t v) {
    for (int s = 0; s < 32; s += 8) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> s) & 0xff));
  };
  for (int32_t v : {0x67676d6c, 51866, 1500, 1280, 20, layers, 448, 1280, 20, 4, 128, 1, 128, 201}) put(v);
  bytes.append(4 * 128 * 201, '\0');
  put(1);  // the blank token alone
  put(1);
  bytes += ' ';
  std::ofstream(file, std::ios::binary) << velatone::testing::with_zero_tensors(std::move(bytes));
  return file;
}

}  // namespace velatone::bench
