#include "support/failing_writes.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>

namespace velatone::testing {
namespace {

std::atomic<bool> active{false};
std::mutex failing_mutex;
std::string failing_suffix;
int failing_error = 0;

// The error a write to `fd` fails with, or 0.
int failing_write_error(int fd) {
  if (!active.load()) return 0;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  std::string_view path(target, static_cast<size_t>(n));
  // A temporary's random end is dropped: "session.json.tmp-Ab3xYz" ends
  // in "session.json.tmp".
  if (path.size() > 11 && path.substr(path.size() - 11, 5) == ".tmp-") path.remove_suffix(7);
  std::lock_guard lock(failing_mutex);
  return path.ends_with(failing_suffix) ? failing_error : 0;
}

}  // namespace

FailingWrites::FailingWrites(const std::string& suffix, int error) {
  std::lock_guard lock(failing_mutex);
  failing_suffix = suffix;
  failing_error = error;
  active.store(true);
}

FailingWrites::~FailingWrites() { active.store(false); }

}  // namespace velatone::testing

// Takes the place of the C library's write for the whole program.
extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (int error = velatone::testing::failing_write_error(fd)) {
    errno = error;
    return -1;
  }
  return real(fd, buf, count);
}
