/*
 * Keeps a second host off the same data folder by taking a FileLock there; wait and failures are
 * FileLock::acquire()'s.
 */
#include "core/instance_lock.h"

namespace velatone::host {

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                                                    std::error_code* why) {
  return FileLock::acquire(folder / kInstanceLockFile, wait, why);
}

}  // namespace velatone::host
