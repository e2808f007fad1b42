// What the support figures name of the operating system and the processor.
#pragma once

#include <string>

namespace velatone::diagnostics {

// The system's version number as text: VERSION_ID of /etc/os-release
// ("12" on Debian 12); "" when the system gives none.
std::string os_version();

// The processor architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_arch();

}  // namespace velatone::diagnostics
