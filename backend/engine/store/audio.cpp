#include "engine/store/audio.h"

#include "engine/store/environment.h"

namespace velatone::engine::detail {

size_t sample_position(double t, size_t size) {
  double pos = t * SR;
  if (!(pos > 0)) return 0;
  if (pos >= static_cast<double>(size)) return size;
  return static_cast<size_t>(pos);
}

std::span<const float> slice(std::span<const float> samples, double from, double to) {
  const size_t a = sample_position(from, samples.size());
  const size_t b = sample_position(to, samples.size());
  return a < b ? samples.subspan(a, b - a) : std::span<const float>();
}

}  // namespace velatone::engine::detail
