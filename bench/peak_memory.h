// The process's peak resident memory, for benchmarks that report growth.
#pragma once

#include <fstream>
#include <string>

namespace velatone::bench {

// VmHWM of /proc/self/status in kB; 0 when it cannot be read.
inline long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace velatone::bench
