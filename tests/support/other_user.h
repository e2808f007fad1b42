// Runs a piece of a test as another local user ("nobody"), the way a second
// account on the same machine would try to reach what we keep. Only a
// process running as root can switch; tests skip with a message otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velatone::testing {

// Why another user cannot be played here, or none when it can.
std::optional<std::string> other_user_unavailable();

// Runs `child` in a forked process switched to the user and group
// "nobody" (65534, no supplementary groups) and returns its result, or -1
// when the process could not be made or switched. The child may use plain
// system calls only (open, read, socket, connect, write): prepare every
// string and buffer it needs before the call.
int as_other_user(const std::function<int()>& child);

}  // namespace velatone::testing
