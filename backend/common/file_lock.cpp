#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/files.h"

namespace velatone {

namespace {

// The lock file, this user's own and private: never a link, never a file
// another user made (possible only in a folder that was once open to all).
int open_lock_file(const std::filesystem::path& file) {
  for (int round = 0; round < 2; ++round) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      if ((st.st_mode & 07777) != PRIVATE_FILE_MODE) fchmod(fd, PRIVATE_FILE_MODE);
      return fd;
    }
    close(fd);
    if (unlink(file.c_str()) != 0) return -1;
  }
  errno = EPERM;
  return -1;
}

}  // namespace

std::unique_ptr<FileLock> FileLock::acquire(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                            std::error_code* why) {
  auto fail = [why](int e) {
    if (why) *why = std::error_code(e, std::generic_category());
    return nullptr;
  };
  int fd = open_lock_file(file);
  if (fd < 0) return fail(errno);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<FileLock>(new FileLock(fd));
    int e = errno;
    if ((e != EWOULDBLOCK && e != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return fail(e == EINTR ? EWOULDBLOCK : e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
}

}  // namespace velatone
