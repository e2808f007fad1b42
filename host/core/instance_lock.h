// One host at a time: an exclusive lock on the file "instance.lock" in the
// private data folder, which only this user can open, held for the life of
// the host and never inherited by its children.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/file_lock.h"

namespace velatone::host {

inline constexpr const char* kInstanceLockFile = "instance.lock";

using InstanceLock = FileLock;

// Locks folder/"instance.lock" as FileLock::acquire() does.
std::unique_ptr<InstanceLock> acquire_instance_lock(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                                                    std::error_code* why = nullptr);

}  // namespace velatone::host
