/*
 * Mounts a tmpfs with a size cap and uses up its room through one file, which stays behind so that
 * the disk remains full.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velatone::testing {

std::string mount_small_disk(const std::filesystem::path& folder, int megabytes) {
  // For 4 megabytes this gives "size=4m,mode=0700", a root folder open to its owner alone.
  const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
  return "";
}

std::size_t fill_disk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  std::string block(65536, 'x');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    // A write near the limit may take part of the block; counting n rather than the block size
    // keeps the total exact.
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace velatone::testing
