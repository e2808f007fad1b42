/*
 * Asks the system afresh on each call; a failed read or kernel query yields an empty string.
 */
#include "diagnostics/machine.h"

#include <sys/utsname.h>

#include <exception>

#include "common/files.h"
#include "common/regex.h"

namespace velatone::diagnostics {

std::string os_version() {
  try {
    std::string release = read_file("/etc/os-release");
    // The optional quotes stay outside the group, so VERSION_ID="12" and VERSION_ID=12 both give
    // 12.
    static const Regex version(R"re((?m)^VERSION_ID="?([^"\n]*)"?$)re");
    if (auto m = version.search(release)) return m->str(1);
  } catch (const std::exception&) {
  }
  return "";
}

std::string machine_arch() {
  struct utsname name {};
  if (uname(&name) != 0) return "";
  return name.machine;
}

}  // namespace velatone::diagnostics
