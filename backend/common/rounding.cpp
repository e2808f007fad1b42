#include "rounding.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velatone {

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value with ties to even.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return std::strtod(buf, nullptr);
}

double round_whole(double x) {
  // The default rounding mode is to nearest, ties to even.
  return std::nearbyint(x);
}

}  // namespace velatone
