// The engine's shared objects, made by set-up and dropped by shutdown, so
// each test can run the engine on its own data folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/json.h"
#include "engine/store/jobs.h"
#include "engine/store/recorder.h"

namespace velatone::engine {

// The progress of one waiting or running job.
struct ProgressRecord {
  std::string stage = "Waiting";
  std::optional<Json> pct;  // a whole number or a real
  std::optional<long long> eta;
  std::deque<std::string> log;  // oldest first, at most 50
  double started = 0;           // seconds since the epoch
  std::optional<std::string> error;  // set when the job ended in a failure the page shows
  std::optional<std::string> held;   // set while the session's save waits for free space
  int tries = 0;                     // the saves tried while held
};

// A session whose job's outcome waits for free space (wait_for_space).
struct HeldSave {
  Json options;                // the job's, for a run again
  Json outcome;                // the keys its save writes; null: none kept
  std::function<void()> then;  // what follows the save
  std::string message;         // why it waits, as the page shows it
  int tries = 0;               // saves tried since
  std::chrono::steady_clock::time_point since;
};

// A record file as stat() saw it when the engine last read it.
struct FileFigures {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  // Written long enough before it was read that any later change shows in
  // the figures above; until then the content is read again at every look.
  bool settled = false;
};

// What list_sessions() remembers of one record file.
struct ListedRecord {
  FileFigures file;
  // Of the file's bytes; kept only while there is a later read to compare
  // with (the record was not settled when read, or was hashed for a compare).
  std::optional<size_t> hash;
  Json summary;
  uint64_t scan = 0;  // the last listing that found it
};

// A record's revision with the file it was computed from.
struct KnownRevision {
  FileFigures file;
  std::string revision;
};

struct State {
  std::mutex lock;           // the session-write lock: one record write at a time
  std::mutex settings_lock;  // one settings read-merge-write at a time
  std::mutex upload_lock;    // duplicate check and creation of an uploaded part; guards `copying`
  std::condition_variable copy_ended;  // a part left `copying`
  std::set<std::pair<std::string, long long>> copying;  // (group, part) whose body is being stored

  std::mutex progress_lock;  // guards `progress`; taken after queue_lock
  std::map<std::string, ProgressRecord> progress;

  std::mutex list_lock;  // one listing at a time; guards `listed`
  std::unordered_map<std::string, ListedRecord> listed;  // by folder name
  uint64_t scans = 0;  // listings made

  std::mutex revision_lock;  // guards `revisions`
  std::unordered_map<std::string, KnownRevision> revisions;  // by session id

  std::mutex queue_lock;  // guards the members below; taken before progress_lock
  std::condition_variable queue_ready;
  std::deque<std::string> queue;      // waiting session ids, next first
  std::map<std::string, Json> jobs;  // job options by session id
  std::map<std::string, HeldSave> awaiting_space;  // sessions held until there is room
  std::condition_variable space_wake;              // a session was held, or stopping
  std::chrono::milliseconds space_check{std::chrono::seconds(30)};  // how often held saves are tried
  std::chrono::steady_clock::time_point next_space_check;          // when next
  ProcessJob process_job;
  bool stopping = false;
  std::thread worker;
  std::thread saver;  // tries the held saves

  std::unique_ptr<Recorder> recorder = std::make_unique<Recorder>();  // opens nothing until started
};

// The current state. Throws std::logic_error before set-up.
State& state();

}  // namespace velatone::engine
