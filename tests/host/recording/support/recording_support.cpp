/*
 * Decodes part files, gathers a recorder's reports and makes writes fail on demand. Events takes
 * two steps: hooks() supplies the log hook needed to construct a recorder, and attach() sets the
 * callbacks once it exists. Both store lambdas that point to the Events object, so it must outlive
 * the recorder. Reports may come from the writer thread while a test reads, so one mutex guards
 * all lists and the getters return copies.
 */
#include "recording_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "common/files.h"

namespace velatone::host::testing {

namespace {
// Little-endian, built from the highest byte down: 80 3E 00 00 gives 0x3E80 = 16000. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended. The caller makes sure that four
// bytes exist at `at`.
std::uint32_t u32(const std::string& b, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t u16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
}  // namespace

WavFile read_wav(const std::filesystem::path& path) {
  std::string bytes = read_file(path);
  WavFile wav;
  // Too short for a header: the result keeps its defaults, with header_ok false and no samples.
  if (bytes.size() < 44) return wav;
  wav.riff_size = u32(bytes, 4);
  wav.data_size = u32(bytes, 40);
  // Checks the fixed fields for 16-bit mono PCM at 16 kHz, where the byte rate is 16000 * 2 =
  // 32000. The two size fields are left out because they change as the file grows; tests compare
  // them on their own.
  wav.header_ok = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 && u32(bytes, 16) == 16 &&
                  u16(bytes, 20) == 1 && u16(bytes, 22) == 1 && u32(bytes, 24) == 16000 && u32(bytes, 28) == 32000 &&
                  u16(bytes, 32) == 2 && u16(bytes, 34) == 16 && bytes.compare(36, 4, "data") == 0;
  // Counted from the file's length, not from data_size, so a header that lags behind the samples
  // shows up as a difference. An odd last byte is ignored.
  size_t count = (bytes.size() - 44) / 2;
  wav.samples.resize(count);
  for (size_t i = 0; i < count; ++i) wav.samples[i] = static_cast<std::int16_t>(u16(bytes, 44 + 2 * i));
  return wav;
}

std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the log hook alone; a test fills in the others before it builds the recorder.
RecorderHooks Events::hooks() {
  RecorderHooks hooks;
  hooks.log = [this](std::string_view ev, std::string_view level, const Json& fields) {
    std::lock_guard lock(mutex_);
    log_.push_back({std::string(ev), std::string(level), fields});
  };
  return hooks;
}

// Assigning a callback again later replaces the one set here, and its list or counter then stays
// unchanged.
void Events::attach(NativeRecorder& recorder) {
  recorder.on_part = [this](const Part& p) {
    std::lock_guard lock(mutex_);
    parts_.push_back(p);
  };
  recorder.on_silence = [this](std::int64_t m) {
    std::lock_guard lock(mutex_);
    silences_.push_back(m);
  };
  recorder.on_auto_stop = [this](const std::string& r) {
    std::lock_guard lock(mutex_);
    auto_stops_.push_back(r);
  };
  recorder.on_quiet_mic = [this] {
    std::lock_guard lock(mutex_);
    ++quiet_mics_;
  };
  recorder.on_write_failed = [this](std::error_code) {
    std::lock_guard lock(mutex_);
    ++write_failures_;
  };
  recorder.on_write_resumed = [this](std::int64_t frames_lost) {
    std::lock_guard lock(mutex_);
    write_resumes_.push_back(frames_lost);
  };
  recorder.on_mic_lost = [this] {
    std::lock_guard lock(mutex_);
    ++mic_losts_;
  };
}

std::vector<Events::LogLine> Events::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}
std::vector<Events::LogLine> Events::log_named(const std::string& ev) const {
  std::lock_guard lock(mutex_);
  std::vector<LogLine> out;
  // Walks log_ directly: calling log() here would lock the same non-recursive mutex twice.
  for (const auto& l : log_)
    if (l.ev == ev) out.push_back(l);
  return out;
}
std::vector<Part> Events::parts() const {
  std::lock_guard lock(mutex_);
  return parts_;
}
std::vector<std::int64_t> Events::silences() const {
  std::lock_guard lock(mutex_);
  return silences_;
}
std::vector<std::string> Events::auto_stops() const {
  std::lock_guard lock(mutex_);
  return auto_stops_;
}
int Events::quiet_mics() const {
  std::lock_guard lock(mutex_);
  return quiet_mics_;
}
int Events::write_failures() const {
  std::lock_guard lock(mutex_);
  return write_failures_;
}

std::vector<std::int64_t> Events::write_resumes() const {
  std::lock_guard lock(mutex_);
  return write_resumes_;
}
int Events::mic_losts() const {
  std::lock_guard lock(mutex_);
  return mic_losts_;
}

void Events::clear() {
  std::lock_guard lock(mutex_);
  log_.clear();
  parts_.clear();
  silences_.clear();
  auto_stops_.clear();
  quiet_mics_ = write_failures_ = mic_losts_ = 0;
  write_resumes_.clear();
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  // A write past the limit then fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  // Only the soft limit is changed. The hard limit stays as it is, which is what allows the
  // destructor to raise the soft one again.
  old_ = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

// Reads the current limits first so that the hard limit is passed back unchanged. Nested limits
// must end in reverse order, since each restores the value it found.
FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

}  // namespace velatone::host::testing
