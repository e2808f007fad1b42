/*
 * Writes one part of a recording as a WAV file, and builds the names of parts and groups. create()
 * opens and locks the file and writes a header for no samples; append() adds samples at the end
 * and counts them in frames_; write_header() then rewrites the first 44 bytes from that count.
 * Samples appended since the last write_header() are in the file but not yet in its header. The
 * lock lasts until close(), and part_file_in_use() tests for it through a descriptor of its own.
 */
#include "recording/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>
#include <vector>

#include "common/files.h"

namespace velatone::host {

namespace {

// Lowest byte first on any machine, as WAV requires: 16000 (0x3E80) becomes 80 3E 00 00.
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Writes all of `size` bytes at `offset` (or at the current position when
// offset is negative); answers 0 or the error number.
int write_all(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Taken as an error, since retrying a write that makes no progress could loop forever.
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
    // Without an offset, write() moves the file position itself.
    if (offset >= 0) offset += n;
  }
  return 0;
}

}  // namespace

std::array<unsigned char, 44> wav_header(std::uint32_t data_size) {
  std::array<unsigned char, 44> h{};
  unsigned char* p = h.data();
  std::copy_n("RIFF", 4, p);
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36. One second of sound, 32000
  // bytes, gives 32036.
  put32(p + 4, data_size + 36);
  std::copy_n("WAVEfmt ", 8, p + 8);
  // A 16-byte format block: PCM, one channel, 16000 samples a second, 16000 * 2 = 32000 bytes a
  // second, 2 bytes a frame, 16 bits a sample.
  put32(p + 16, 16);
  put16(p + 20, 1);
  put16(p + 22, 1);
  put32(p + 24, 16000);
  put32(p + 28, 32000);
  put16(p + 32, 2);
  put16(p + 34, 16);
  std::copy_n("data", 4, p + 36);
  put32(p + 40, data_size);
  return h;
}

std::string part_file_name(const std::string& group, std::int64_t index, std::int64_t offset) {
  return group + "_p" + std::to_string(index) + "_o" + std::to_string(offset) + ".wav";
}

std::string group_id(std::int64_t seconds, std::uint32_t random) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tail;
  // Base 36 with the highest digit first: 71 is 1 * 36 + 35 and gives "1z". The body runs at least
  // once, so 0 gives "0".
  do {
    tail.insert(tail.begin(), digits[random % 36]);
    random /= 36;
  } while (random > 0);
  return std::to_string(seconds) + "-" + tail;
}

std::string new_group_id() {
  using namespace std::chrono;
  std::int64_t seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  // Groups begun in the same second differ only by this random tail.
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> pick(0, 4294967294u);
  return group_id(seconds, pick(device));
}

std::unique_ptr<PartFile> PartFile::create(const fs::path& path) {
  // An existing file is emptied, but a symbolic link as the last part of the path makes the open
  // fail. O_CLOEXEC keeps a started program from inheriting the descriptor, and with it the lock.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) throw_errno(errno, "cannot create " + path.string());
  std::unique_ptr<PartFile> file(new PartFile(path, fd));
  // The lock comes before the header so a reader never takes a fresh part
  // for one left over; a lock that cannot be had only loses that signal.
  ::flock(fd, LOCK_EX | LOCK_NB);
  auto header = wav_header(0);
  if (int err = write_all(fd, header.data(), header.size(), 0)) {
    // A failed create leaves no file behind; the error number was saved before these calls could
    // change errno.
    file->close();
    std::error_code ignored;
    fs::remove(path, ignored);
    throw_errno(err, "cannot write " + path.string());
  }
  // pwrite left the position at 0, so it is moved behind the header, where append() goes on
  // writing.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    int err = errno;
    file->close();
    std::error_code ignored;
    fs::remove(path, ignored);
    throw_errno(err, "cannot write " + path.string());
  }
  return file;
}

PartFile::~PartFile() { close(); }

void PartFile::append(const std::int16_t* samples, std::size_t count) {
  if (count == 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
  std::vector<std::int16_t> swapped;
  // WAV samples are little-endian, so a big-endian machine writes a swapped copy, declared outside
  // this block to last until the write.
  if constexpr (std::endian::native == std::endian::big) {
    swapped.assign(samples, samples + count);
    for (auto& s : swapped) {
      auto u = static_cast<std::uint16_t>(s);
      s = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
    }
    bytes = reinterpret_cast<const unsigned char*>(swapped.data());
  }
  // Where the whole samples end: after 16000 frames, 44 + 32000 = 32044.
  off_t end = 44 + static_cast<off_t>(frames_) * 2;
  if (int err = write_all(fd_, bytes, count * 2, -1)) {
    // A short write would shift every later sample by a byte or more: cut
    // the file back to what was whole.
    if (::ftruncate(fd_, end) == 0) ::lseek(fd_, end, SEEK_SET);
    throw_errno(err, "cannot write " + path_.string());
  }
  // Counted only once all bytes are written, so a failed append leaves the count unchanged.
  frames_ += static_cast<std::int64_t>(count);
}

void PartFile::write_header() {
  auto header = wav_header(static_cast<std::uint32_t>(frames_ * 2));
  // Written at offset 0 without moving the position, so appending can go on afterwards.
  if (int err = write_all(fd_, header.data(), header.size(), 0)) throw_errno(err, "cannot write " + path_.string());
}

void PartFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing instead of closing a number that
  // may be in use again.
  fd_ = -1;
}

bool part_file_in_use(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is tried without waiting, so two callers asking at once do not take each other
  // for a writer. Only EWOULDBLOCK means held; any other failure, like a file that cannot be
  // opened, answers false.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace velatone::host
