#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velatone {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

std::string read_file(const fs::path& path, struct stat& status, Links links) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0));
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

std::string read_file(const fs::path& path, Links links) {
  struct stat status {};
  return read_file(path, status, links);
}

Temporary create_temporary(const fs::path& target) {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string stem = target.string() + ".tmp-";
  for (int attempt = 0;; ++attempt) {
    Temporary t;
    t.path = stem;
    for (int i = 0; i < 6; ++i) t.path += LETTERS[arc4random_uniform(sizeof LETTERS - 1)];
    t.fd = open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (t.fd >= 0) return t;
    if (errno != EEXIST || attempt == 100) fail("cannot write", t.path);
  }
}

void replace_file(const fs::path& path, std::string_view bytes) {
  Temporary tmp = create_temporary(path);
  // A failure leaves no temporary behind (a full disk would otherwise keep
  // an empty one beside the target).
  auto give_up = [&](const char* what, const fs::path& named) {
    int e = errno;
    if (tmp.fd >= 0) close(tmp.fd);
    unlink(tmp.path.c_str());
    errno = e;
    fail(what, named);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up("cannot write", tmp.path);
    }
    done += n;
  }
  if (fsync(tmp.fd) != 0) give_up("cannot write", tmp.path);
  int closed = close(tmp.fd);
  tmp.fd = -1;
  if (closed != 0) give_up("cannot write", tmp.path);
  if (rename(tmp.path.c_str(), path.c_str()) != 0) give_up("cannot replace", path);
  sync_to_disk(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

void create_folder(const fs::path& path) {
  if (mkdir(path.c_str(), PRIVATE_FOLDER_MODE) == 0) return;
  if (errno == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    create_folder(path.parent_path());
    if (mkdir(path.c_str(), PRIVATE_FOLDER_MODE) == 0) return;
  }
  if (errno != EEXIST) fail("cannot create", path);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) fail("cannot create", path);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    fail("cannot create", path);
  }
}

void make_private_folder(const fs::path& path) {
  if (path.has_parent_path() && path.parent_path() != path) create_folder(path.parent_path());
  if (mkdir(path.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) fail("cannot create", path);
  // Opened, not named, so that a symlink in its place is never changed.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path);
  int changed = fchmod(fd, PRIVATE_FOLDER_MODE);
  int e = errno;
  close(fd);
  errno = e;
  if (changed != 0) fail("cannot protect", path);
}

void make_private_tree(const fs::path& path, const std::function<bool(std::string_view name)>& ours) {
  make_private_folder(path);
  DIR* dir = opendir(path.c_str());
  if (!dir) fail("cannot open", path);
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !ours(name)) continue;
    int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a symlink, or nothing we can open
    struct stat st {};
    // Only taken away: what the owner had stays.
    if (fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 07077) != 0)
      fchmod(fd, st.st_mode & 0700);
    close(fd);
  }
  closedir(dir);
}

namespace {

// Removes what `name` names in the folder `dir` (AT_FDCWD for a path): a
// file or link, or a folder after everything in it. An entry already gone
// counts as removed. Returns 0 or the error number of the first failure;
// ENOTEMPTY when an entry came into a folder after it was emptied.
int remove_at(int dir, const char* name) {
  if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    const int e = errno;
    close(fd);
    return e;
  }
  int failed = 0;
  while (dirent* entry = readdir(d)) {
    const std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    if (int e = remove_at(dirfd(d), entry->d_name)) {
      failed = e;
      break;
    }
  }
  closedir(d);
  if (failed) return failed;
  if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace

void remove_tree(const fs::path& path, std::error_code& ec) noexcept {
  // An entry that goes before a pass reaches it is no failure; one that
  // comes after the pass emptied its folder makes the next pass start
  // afresh. A writer that keeps adding entries is not outrun forever.
  constexpr int PASSES = 1000;
  for (int pass = 1;; ++pass) {
    const int e = remove_at(AT_FDCWD, path.c_str());
    ec = e ? std::error_code(e, std::generic_category()) : std::error_code();
    if (!e || pass == PASSES || e != ENOTEMPTY) return;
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

int no_room_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    const std::error_code& code = e.code();
    const bool system = code.category() == std::generic_category() || code.category() == std::system_category();
    if (system && (code.value() == ENOSPC || code.value() == EDQUOT)) return code.value();
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      return no_room_error(std::current_exception());
    }
    return 0;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    for (int error : {ENOSPC, EDQUOT})
      if (what.find(std::strerror(error)) != std::string::npos) return error;
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      return no_room_error(std::current_exception());
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace velatone
