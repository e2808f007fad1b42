// A small disk for tests of what a full disk does: a tmpfs mounted in the
// test process's own mount namespace, so the mount never shows outside the
// test and goes with the process however the test ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velatone::testing {

// Gives this process a private mount namespace of its own; call from main
// before any thread starts, so that every thread (and every program the
// test starts) shares it. "" when done, else why it cannot be.
std::string private_mounts();

// Mounts a tmpfs of `megabytes` at `folder` (which must exist). "" when
// mounted, else why it cannot be.
std::string mount_small_disk(const std::filesystem::path& folder, int megabytes);

// Writes `path` until its disk is full; answers the bytes written.
std::size_t fill_disk(const std::filesystem::path& path);

}  // namespace velatone::testing
