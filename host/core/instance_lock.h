// One host at a time: an exclusive lock on the data folder, held for the
// life of the host and never inherited by its children.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace velatone::host {

class InstanceLock {
 public:
  // Locks `folder` (which must exist), waiting up to `wait` while another
  // instance holds it; none when it stays held or cannot be opened.
  static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& folder,
                                               std::chrono::milliseconds wait);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Lets another instance take the lock; the destructor then does nothing.
  void release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velatone::host
