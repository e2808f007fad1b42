#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velatone {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

std::string read_file(const fs::path& path, struct stat& status) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path);
  std::string out;
  // One byte more than the size, so that the read that finds the end needs
  // no growth.
  if (fstat(fd, &status) == 0 && status.st_size > 0) out.resize(status.st_size + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::max<size_t>(2 * out.size(), 1 << 16));
    ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      errno = e;
      fail("cannot read", path);
    }
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  int got = fstat(fd, &status);
  int e = errno;
  close(fd);
  errno = e;
  if (got != 0) fail("cannot read", path);
  return out;
}

std::string read_file(const fs::path& path) {
  struct stat status {};
  return read_file(path, status);
}

void replace_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write", tmp);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      errno = e;
      fail("cannot write", tmp);
    }
    done += n;
  }
  if (close(fd) != 0) fail("cannot write", tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace", path);
}

}  // namespace velatone
