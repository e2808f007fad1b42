// Bytes laid out like a ggml speech model, for tests that fetch, find or
// check one without running it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velatone::testing {

// A tiny-sized model (f16 weights unless `ftype` says otherwise, `n_mels`
// mel bands): the header, a zero filter table, an empty vocabulary and one
// tensor of 8-bit filler that brings the file to `size` bytes (or the fewest
// these parts take).
std::string ggml_model_bytes(size_t size, int32_t ftype = 1, int32_t n_mels = 80);

// Where the filler tensor's header begins in ggml_model_bytes(..., n_mels):
// its number of dimensions, name length and type as 32-bit values.
size_t ggml_tensor_header_at(int32_t n_mels = 80);

}  // namespace velatone::testing
