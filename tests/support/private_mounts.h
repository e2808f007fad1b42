// A mount namespace of a test program's own, where it may mount small file
// systems (a disk that fills up) that no other process sees.
#pragma once

#include <string>

namespace velatone::testing {

// Moves this process into a new mount namespace whose mounts are private, so
// that no mount travels back out. Call from main before any thread starts,
// so that every thread and child shares it. "" when done, else why not.
std::string enter_private_mount_namespace();

}  // namespace velatone::testing
