// A serial queue on one thread of its own, with a steady periodic tick:
// tasks and ticks run one at a time, in order, never overlapping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velatone::host {

class WriteQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread. `on_error` receives the description of anything a
  // task or tick throws (the thread goes on).
  explicit WriteQueue(std::function<void(const std::string&)> on_error = {});
  // Runs the tasks already queued, then ends the thread.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  void post(std::function<void()> task);
  // Runs `task` on the queue and waits for it; rethrows what it throws.
  // Must not be called from the queue's own thread.
  void run_sync(const std::function<void()>& task);

  // Calls `tick` every `period`, the first one period from now, on fixed
  // steps of the steady clock (a late tick does not push the later ones
  // back; ticks missed by more than a period are skipped). Replaces any
  // earlier timer.
  void start_timer(Clock::duration period, std::function<void()> tick);
  // No tick runs after this returns (when called on the queue) or after
  // the tick in progress ends.
  void cancel_timer();

  bool on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::function<void(const std::string&)> on_error_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> tick_;
  Clock::duration period_{};
  std::optional<Clock::time_point> next_tick_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velatone::host
