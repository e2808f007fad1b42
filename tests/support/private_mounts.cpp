/*
 * Cuts the calling process's mounts off in two system calls, the second acting on the namespace
 * the first one made.
 */
#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace velatone::testing {

std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // The new namespace starts with copies that keep their shared propagation, so this step covers
  // the whole tree from the root.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  return "";
}

}  // namespace velatone::testing
