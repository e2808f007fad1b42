// Writing small WAV files for tests.
#pragma once

#include <filesystem>
#include <span>

#include "engine/store/environment.h"

namespace velatone::testing {

enum class WavSamples { pcm16, float32 };

// Writes `frames` (interleaved when channels > 1) as a WAV file at `rate`,
// 16-bit unless `samples` says otherwise; creates missing parent folders.
void write_wav(const std::filesystem::path& path, std::span<const float> frames, int rate = engine::SR,
               int channels = 1, WavSamples samples = WavSamples::pcm16);

}  // namespace velatone::testing
