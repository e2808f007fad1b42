// A bounded hand-off of a request body from the thread that reads it off
// the connection to a reader that pulls it as a byte stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/store/intake.h"

namespace velatone::app {

// The body ended before its declared end (the client went away).
class BodyCutShort : public std::runtime_error {
 public:
  BodyCutShort() : std::runtime_error("the request body ended early") {}
};

class BodyPipe : public engine::ByteStream {
 public:
  // At most `capacity` bytes wait between the two sides.
  explicit BodyPipe(size_t capacity = 4u << 20, size_t block = 256u << 10);

  // Writer side. Waits while the pipe is full; once the reader is done
  // the bytes are dropped, so the rest of the body is drained.
  void write(const char* data, size_t size);
  // The body is complete (`ok`) or was cut short.
  void finish(bool ok);

  // Reader side: up to `max` bytes, 0 at the end; throws BodyCutShort
  // when the body was cut short.
  size_t read(char* buffer, size_t max) override;
  // The reader takes nothing more.
  void close_reader();

 private:
  void push_block(std::unique_lock<std::mutex>& lock);

  const size_t capacity_, block_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> blocks_;
  size_t queued_ = 0, front_used_ = 0;
  std::string filling_;
  bool ended_ = false, failed_ = false, reader_closed_ = false;
};

}  // namespace velatone::app
