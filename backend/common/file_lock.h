// An exclusive lock on a file of our own (flock): one holder at a time
// across processes, held while its descriptor is open and never inherited
// by a program the holder starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

namespace velatone {

class FileLock {
 public:
  // Locks `file` (its folder must exist; the file is made PRIVATE_FILE_MODE
  // when missing, and one left by another user is replaced), waiting up to
  // `wait` while another process holds it. None when it stays held (`why`
  // then EWOULDBLOCK) or cannot be opened (`why` says why).
  static std::unique_ptr<FileLock> acquire(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                           std::error_code* why = nullptr);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Lets another process take the lock; the destructor then does nothing.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velatone
