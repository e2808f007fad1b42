// The engine's shared objects, made by set-up and dropped by shutdown, so
// each test can run the engine on its own data folder.
#pragma once

#include <mutex>

namespace velatone::engine {

struct State {
  std::mutex write_lock;     // one session-record write at a time
  std::mutex settings_lock;  // one settings read-merge-write at a time
  std::mutex upload_lock;    // duplicate check and creation of an uploaded part
};

// The current state. Throws std::logic_error before set-up.
State& state();

}  // namespace velatone::engine
