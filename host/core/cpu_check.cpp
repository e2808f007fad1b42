/*
 * Decides whether the recogniser can start, from the machine name and, on x86-64, three processor
 * features asked one by one.
 */
#include "core/cpu_check.h"

#include <sys/utsname.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace velatone::host {

bool cpu_can_run_recogniser(std::string_view machine, const std::function<bool(const char*)>& has) {
  if (machine == "aarch64" || machine == "arm64") return true;
  if (machine == "x86_64") return has("avx2") && has("fma") && has("f16c");
  return false;
}

bool this_cpu_can_run_recogniser() {
  utsname u{};
  // A processor that cannot be identified counts as unable.
  if (uname(&u) != 0) return false;
  return cpu_can_run_recogniser(u.machine, [](const char* feature) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    std::string_view f = feature;
    if (f == "avx2") return __builtin_cpu_supports("avx2") != 0;
    if (f == "fma") return __builtin_cpu_supports("fma") != 0;
    // Not every compiler's __builtin_cpu_supports knows F16C: ask the CPU.
    if (f == "f16c") {
      unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
      // F16C is a bit of ecx in CPUID leaf 1; where that leaf is unavailable, the call returns 0
      // and the feature counts as absent.
      return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    }
#endif
    return false;
  });
}

}  // namespace velatone::host
