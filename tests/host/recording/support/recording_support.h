// Helpers for the recorder's tests: reading part files back, collecting log
// lines and callbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "recording/recorder.h"
#include "support/small_disk.h"

namespace velatone::host::testing {

struct WavFile {
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;  // what follows the header
  bool header_ok = false;             // every fixed field as expected
};
WavFile read_wav(const std::filesystem::path& path);

// The file names in `folder`, sorted.
std::vector<std::string> file_names(const std::filesystem::path& folder);

// Collects what a recorder reports, from any thread.
class Events {
 public:
  struct LogLine {
    std::string ev, level;
    Json fields;
  };
  RecorderHooks hooks();
  void attach(NativeRecorder& recorder);

  std::vector<LogLine> log() const;
  std::vector<LogLine> log_named(const std::string& ev) const;
  std::vector<Part> parts() const;
  std::vector<std::int64_t> silences() const;
  std::vector<std::string> auto_stops() const;
  int quiet_mics() const;
  int write_failures() const;
  std::vector<std::int64_t> write_resumes() const;  // the frames lost of each
  int mic_losts() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> log_;
  std::vector<Part> parts_;
  std::vector<std::int64_t> silences_;
  std::vector<std::string> auto_stops_;
  int quiet_mics_ = 0;
  int write_failures_ = 0;
  std::vector<std::int64_t> write_resumes_;
  int mic_losts_ = 0;
};

// Lets files of this process grow to at most `bytes` (RLIMIT_FSIZE) while
// it lives: a write past it fails as on a disk with that much room left.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t old_ = 0;
};

std::vector<float> constant(std::size_t n, float value);

using velatone::testing::fill_disk;

}  // namespace velatone::host::testing
