// Bytes that start like a ggml speech model, for tests that fetch or find
// one without running it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velatone::testing {

// A tiny-sized model's header (f16 weights unless `ftype` says otherwise)
// followed by filler up to `size` bytes.
std::string ggml_model_bytes(size_t size, int32_t ftype = 1);

}  // namespace velatone::testing
