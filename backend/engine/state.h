// The engine's shared objects, made by set-up and dropped by shutdown, so
// each test can run the engine on its own data folder.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velatone::engine {

// The progress of one waiting or running job.
struct ProgressRecord {
  std::string stage = "Waiting";
  std::optional<double> pct;
  std::optional<long long> eta;
  std::deque<std::string> log;  // oldest first, at most 50
  double started = 0;           // seconds since the epoch
};

struct State {
  std::mutex write_lock;     // one session-record write at a time
  std::mutex settings_lock;  // one settings read-merge-write at a time
  std::mutex upload_lock;    // duplicate check and creation of an uploaded part

  std::mutex progress_lock;  // guards `progress`; taken after queue_lock
  std::map<std::string, ProgressRecord> progress;

  std::mutex queue_lock;            // guards `queue`
  std::deque<std::string> queue;    // waiting session ids, next first
};

// The current state. Throws std::logic_error before set-up.
State& state();

}  // namespace velatone::engine
