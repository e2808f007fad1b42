// Cutting time ranges out of 16 kHz mono samples.
#pragma once

#include <cstddef>
#include <span>

namespace velatone::engine::detail {

// The sample position of time t: t × SR with the fraction dropped, kept
// within [0, size].
size_t sample_position(double t, size_t size);

// The samples from sample_position(from) up to, not including,
// sample_position(to); empty when `to` is not after `from`.
std::span<const float> slice(std::span<const float> samples, double from, double to);

}  // namespace velatone::engine::detail
