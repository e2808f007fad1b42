// One host at a time: an exclusive lock on the file "instance.lock" in the
// private data folder, which only this user can open, held for the life of
// the host and never inherited by its children.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

namespace velatone::host {

inline constexpr const char* kInstanceLockFile = "instance.lock";

class InstanceLock {
 public:
  // Locks folder/"instance.lock" (the folder must exist; the file is made
  // 0600 when missing, and one left by another user is replaced), waiting up
  // to `wait` while another instance holds it. None when it stays held
  // (`why` then EWOULDBLOCK) or cannot be opened (`why` says why).
  static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                                               std::error_code* why = nullptr);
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
