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

InputFile::InputFile(const fs::path& path) : std::istream(nullptr) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setstate(std::ios::failbit);
    return;
  }
  buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);  // closes fd
  rdbuf(buf_.get());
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
  // A failure leaves no temporary behind (a full disk would otherwise keep
  // an empty one beside the target).
  auto give_up = [&](const std::string& what, const fs::path& named) {
    int e = errno;
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    errno = e;
    fail(what, named);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up("cannot write", tmp);
    }
    done += n;
  }
  if (fsync(fd) != 0) give_up("cannot write", tmp);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) give_up("cannot write", tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) give_up("cannot replace", path);
  sync_to_disk(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

void remove_tree(const fs::path& path, std::error_code& ec) noexcept {
  // One pass fails when an entry goes before it reaches it, or when one
  // comes after it emptied the folder: each later pass starts afresh. A
  // writer that keeps adding entries is not outrun forever.
  constexpr int PASSES = 100;
  for (int pass = 1;; ++pass) {
    ec.clear();
    fs::remove_all(path, ec);
    if (!ec) return;
    if (pass == PASSES || (ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty))
      return;
  }
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  remove_tree(path, ec);
  if (ec) throw fs::filesystem_error("cannot remove", path, ec);
}

void sync_to_disk(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path);
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    fail("cannot write", path);
  }
  close(fd);
}

}  // namespace velatone
