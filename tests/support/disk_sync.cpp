#include "support/disk_sync.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace velatone::testing {

namespace {

std::mutex synced_mutex;
std::vector<std::filesystem::path>& synced() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}

}  // namespace

std::vector<std::filesystem::path> synced_paths() {
  std::lock_guard lock(synced_mutex);
  return synced();
}

void forget_synced() {
  std::lock_guard lock(synced_mutex);
  synced().clear();
}

}  // namespace velatone::testing

// Takes the place of the C library's fsync for the whole program: notes the
// descriptor's path, then syncs as the library would.
extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0) {
    std::lock_guard lock(velatone::testing::synced_mutex);
    velatone::testing::synced().emplace_back(std::string(target, static_cast<size_t>(n)));
  }
  return real(fd);
}
