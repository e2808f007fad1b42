// Waiting on a condition in tests, with a deadline of the test's own, so a
// condition that never comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velatone::testing {

// Polls `done` every few milliseconds until it holds (true) or `deadline`
// has passed (false).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velatone::testing
