// Whether this processor can run our recogniser build: x86-64 with AVX2,
// FMA and F16C (what the build is compiled for), or 64-bit ARM.
#pragma once

#include <functional>
#include <string_view>

namespace velatone::host {

// `machine` as uname reports it; `has` answers for an x86 feature name
// ("avx2", "fma", "f16c").
bool cpu_can_run_recogniser(std::string_view machine, const std::function<bool(const char*)>& has);

// The answer for the processor this runs on.
bool this_cpu_can_run_recogniser();

}  // namespace velatone::host
