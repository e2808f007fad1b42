// A small disk for tests of what a full disk does: a tmpfs mounted in the
// test process's own mount namespace (enter_private_mount_namespace), so the
// mount never shows outside the test and goes with the process however the
// test ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velatone::testing {

// Mounts a tmpfs of `megabytes` at `folder` (which must exist). "" when
// mounted, else why it cannot be.
std::string mount_small_disk(const std::filesystem::path& folder, int megabytes);

// Writes `path` until its disk is full; answers the bytes written.
std::size_t fill_disk(const std::filesystem::path& path);

}  // namespace velatone::testing
