// Writing small WAV files for tests.
#pragma once

#include <filesystem>
#include <span>

#include "engine/store/environment.h"

namespace velatone::testing {

// Writes `frames` (interleaved when channels > 1) as a 16-bit WAV file at
// `rate`; creates missing parent folders.
void write_wav(const std::filesystem::path& path, std::span<const float> frames, int rate = engine::SR,
               int channels = 1);

}  // namespace velatone::testing
