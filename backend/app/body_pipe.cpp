/*
 * Moves bytes in blocks from a writing thread to a reading one, with one mutex and one condition
 * variable for both. write() fills `filling_`, which the reader's calls never touch, so it locks
 * only to queue a full block through push_block(). read() empties `blocks_`, and `queued_` counts
 * the bytes still waiting there. finish() must follow the last write(), or a reader at an empty
 * queue keeps waiting.
 */
#include "app/body_pipe.h"

#include <algorithm>
#include <cstring>

namespace velatone::app {

BodyPipe::BodyPipe(size_t capacity, size_t block) : capacity_(capacity), block_(block) { filling_.reserve(block_); }

void BodyPipe::push_block(std::unique_lock<std::mutex>& lock) {
  // An empty queue accepts a block of any size; otherwise one larger than `capacity_` would wait
  // forever.
  changed_.wait(lock, [&] { return queued_ + filling_.size() <= capacity_ || queued_ == 0 || reader_closed_; });
  if (reader_closed_) {
    filling_.clear();
    return;
  }
  queued_ += filling_.size();
  blocks_.push_back(std::move(filling_));
  filling_ = std::string();
  filling_.reserve(block_);
  changed_.notify_all();
}

void BodyPipe::write(const char* data, size_t size) {
  while (size > 0) {
    size_t n = std::min(size, block_ - filling_.size());
    filling_.append(data, n);
    data += n;
    size -= n;
    if (filling_.size() >= block_) {
      std::unique_lock lock(mutex_);
      push_block(lock);
    }
  }
}

void BodyPipe::finish(bool ok) {
  std::unique_lock lock(mutex_);
  if (ok && !filling_.empty()) push_block(lock);
  filling_.clear();
  ended_ = true;
  failed_ = !ok;
  changed_.notify_all();
}

size_t BodyPipe::read(char* buffer, size_t max) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !blocks_.empty() || ended_; });
  // Reached only once the queue is drained, so blocks queued before a failure are still delivered.
  if (blocks_.empty()) {
    if (failed_) throw BodyCutShort();
    return 0;
  }
  size_t done = 0;
  while (done < max && !blocks_.empty()) {
    std::string& front = blocks_.front();
    size_t n = std::min(max - done, front.size() - front_used_);
    std::memcpy(buffer + done, front.data() + front_used_, n);
    done += n;
    front_used_ += n;
    queued_ -= n;
    if (front_used_ == front.size()) {
      blocks_.pop_front();
      front_used_ = 0;
    }
  }
  changed_.notify_all();
  return done;
}

void BodyPipe::close_reader() {
  std::lock_guard lock(mutex_);
  reader_closed_ = true;
  blocks_.clear();
  queued_ = 0;
  front_used_ = 0;
  changed_.notify_all();
}

}  // namespace velatone::app
