// One part of a recording on disk: "<group>_p<index>_o<offset>.wav" in the
// recordings folder, a 44-byte RIFF/WAVE header and 16-bit little-endian
// mono PCM at 16 kHz.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velatone::host {

namespace fs = std::filesystem;

// The most frames one part holds: both 32-bit size fields of the header
// must fit (data bytes + 36 <= 2^32 - 1).
inline constexpr std::int64_t kMaxPartFrames = 2147483629;

// A finished part, as handed to the recorder's on_part.
struct Part {
  fs::path url;
  std::string group;
  std::int64_t index = 0;   // from 1
  std::int64_t offset = 0;  // frames recorded before this part
  bool final = false;       // the last part of its recording
  bool operator==(const Part&) const = default;
};

// The 44 header bytes for `data_size` bytes of samples; data_size must be at
// most 2 * kMaxPartFrames.
std::array<unsigned char, 44> wav_header(std::uint32_t data_size);

// "<group>_p<index>_o<offset>.wav".
std::string part_file_name(const std::string& group, std::int64_t index, std::int64_t offset);

// "<seconds>-<random in base 36>"; the random number must be at most
// 4294967294.
std::string group_id(std::int64_t seconds, std::uint32_t random);
// A group id for a recording starting now.
std::string new_group_id();

// The open file of the part being written. While it is open it holds an
// exclusive lock (flock) on the file, so that others can tell it is in use.
class PartFile {
 public:
  // Creates `path` with an empty-data header, replacing any file of that
  // name. Throws std::system_error; no file is left behind then.
  static std::unique_ptr<PartFile> create(const fs::path& path);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Appends samples after those written. Throws std::system_error; the
  // file then holds exactly the samples written before this call.
  void append(const std::int16_t* samples, std::size_t count);
  // Rewrites the header to state the frames written. Throws
  // std::system_error.
  void write_header();
  // Frames written so far.
  std::int64_t frames() const { return frames_; }
  const fs::path& path() const { return path_; }
  // Closes the file; an error of the close is ignored.
  void close();

 private:
  PartFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
  std::int64_t frames_ = 0;
};

// Whether a recorder holds `path` open as the part it is writing.
bool part_file_in_use(const fs::path& path);

}  // namespace velatone::host
