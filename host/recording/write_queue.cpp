/*
 * Runs closures one at a time on its own thread, releasing the mutex while each runs so that
 * others can post meanwhile. The loop takes queued tasks first, then heeds the stop flag, then a
 * due tick, and otherwise sleeps; a stop therefore drains the tasks but not the ticks. What a
 * closure throws is reported as text and the loop goes on.
 */
#include "recording/write_queue.h"

#include <future>

#include "recording/rec_error.h"

namespace velatone::host {

WriteQueue::WriteQueue(std::function<void(const std::string&)> on_error)
    : on_error_(std::move(on_error)), thread_([this] { run(); }) {}

WriteQueue::~WriteQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WriteQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void WriteQueue::run_sync(const std::function<void()>& task) {
  std::promise<void> done;
  auto result = done.get_future();
  post([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      // Handed to the waiting caller through the promise, so on_error_ doesn't hear of it.
      done.set_exception(std::current_exception());
    }
  });
  result.get();
}

void WriteQueue::start_timer(Clock::duration period, std::function<void()> tick) {
  {
    std::lock_guard lock(mutex_);
    tick_ = std::move(tick);
    period_ = period;
    next_tick_ = Clock::now() + period;
  }
  wake_.notify_all();
}

void WriteQueue::cancel_timer() {
  std::lock_guard lock(mutex_);
  next_tick_.reset();
  tick_ = nullptr;
}

void WriteQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::function<void()> work;
    if (!tasks_.empty()) {
      work = std::move(tasks_.front());
      tasks_.pop_front();
    } else if (stopping_) {
      return;
    } else if (next_tick_ && Clock::now() >= *next_tick_) {
      work = tick_;
      auto now = Clock::now();
      *next_tick_ += period_;
      // With a 1 s period, a tick due at 10.0 and taken at 10.3 sets 11.0. Taken at 12.5, 11.0 is
      // already past, so the next is 13.5.
      if (*next_tick_ <= now) *next_tick_ = now + period_;
    } else {
      if (next_tick_) wake_.wait_until(lock, *next_tick_);
      else wake_.wait(lock);
      continue;
    }
    lock.unlock();
    try {
      if (work) work();
    } catch (...) {
      if (on_error_) {
        try {
          on_error_(full_description(std::current_exception()));
        } catch (...) {
        }
      }
    }
    lock.lock();
  }
}

}  // namespace velatone::host
