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
  std::vector<std::filesystem::path> out = synced();
  // A temporary's random end is dropped: "session.json.tmp-Ab3xYz" is
  // listed as "session.json.tmp".
  for (std::filesystem::path& p : out) {
    std::string name = p.filename().string();
    size_t at = name.rfind(".tmp-");
    if (at != std::string::npos && name.size() == at + 11) p.replace_filename(name.substr(0, at + 4));
  }
  return out;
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
