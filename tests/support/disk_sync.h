// Notes every fsync() this process makes, by path, so tests can check what
// reached the disk before an answer was given.
#pragma once

#include <filesystem>
#include <vector>

namespace velatone::testing {

// The paths synced since the last forget_synced(), in call order, as the
// descriptor named them when it was synced (a file written under a
// temporary name appears under that name, without its random end:
// "audio.wav.tmp").
std::vector<std::filesystem::path> synced_paths();
void forget_synced();

}  // namespace velatone::testing
