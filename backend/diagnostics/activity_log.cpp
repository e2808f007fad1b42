#include "activity_log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "common/clock.h"
#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "diagnostics/machine.h"
#include "engine/store/environment.h"

namespace velatone::diagnostics {

namespace {

constexpr size_t MAX_BYTES = 2'000'000;
constexpr int BACKUPS = 4;
constexpr size_t TRACE_CHARS = 4000;

// Appends lines to one file and rotates it by size; one lock covers the
// size check, the rotation and the write.
class RotatingWriter {
 public:
  explicit RotatingWriter(std::filesystem::path path) : path_(std::move(path)) { open_file(); }
  ~RotatingWriter() {
    if (fd_ >= 0) close(fd_);
  }

  void write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::string data = line + "\n";
    try {
      // Without a current file (its opening failed) the opening is tried
      // again: rotating would shift the backups past a file that is not
      // there. An empty file is never rotated, so a line over the limit
      // still lands.
      if (fd_ < 0) open_file();
      if (size_ > 0 && size_ + data.size() >= MAX_BYTES) rotate();
      // A file left ending inside a line (its cut could not be undone)
      // gets the rest of that line ended first, so this one stands alone.
      if (cut_) data.insert(0, "\n");
      const size_t start = size_;
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          const int failure = errno;
          if (done > 0) take_back(start);
          throw std::system_error(failure, std::generic_category(), "cannot write " + path_.string());
        }
        done += n;
        size_ += n;
      }
      cut_ = false;
    } catch (const std::exception& e) {
      // The log cannot report its own failure: standard error is collected
      // by the host.
      std::fprintf(stderr, "activity log: %s\n%s\n", e.what(), stack_trace().c_str());
    }
  }

 private:
  void open_file() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
    off_t end = lseek(fd_, 0, SEEK_END);
    size_ = end > 0 ? static_cast<size_t>(end) : 0;
    cut_ = false;
  }

  // A write that stopped part way (a full disk takes what fits) leaves part
  // of a line: the file is cut back to where the line began. Where that
  // fails, the next line starts on a fresh line instead.
  void take_back(size_t start) {
    if (::ftruncate(fd_, static_cast<off_t>(start)) == 0) {
      size_ = start;
      return;
    }
    cut_ = true;
  }

  void rotate() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    auto backup = [&](int i) {
      std::filesystem::path p = path_;
      p += "." + std::to_string(i);
      return p;
    };
    std::error_code ec;
    std::filesystem::remove(backup(BACKUPS), ec);
    for (int i = BACKUPS - 1; i >= 1; --i)
      if (std::filesystem::exists(backup(i))) std::filesystem::rename(backup(i), backup(i + 1), ec);
    if (std::filesystem::exists(path_)) std::filesystem::rename(path_, backup(1), ec);
    open_file();
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  int fd_ = -1;
  size_t size_ = 0;
  bool cut_ = false;  // the file ends inside a line
};

std::mutex writer_mutex;
std::shared_ptr<RotatingWriter> writer;
std::shared_ptr<std::function<void(const std::string&)>> line_sink;  // a job process's way out

std::shared_ptr<std::function<void(const std::string&)>> current_sink() {
  std::lock_guard lock(writer_mutex);
  return line_sink;
}

std::shared_ptr<RotatingWriter> current_writer() {
  std::lock_guard lock(writer_mutex);
  return writer;
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

// Drops namespaces: "velatone::engine::NotFound" -> "NotFound".
std::string short_type_name(const std::type_info& type) {
  std::string full = demangle(type.name());
  size_t template_start = full.find('<');
  size_t cut = full.rfind("::", template_start);
  return cut == std::string::npos ? full : full.substr(cut + 2);
}

std::string last_chars(const std::string& s, size_t n) {
  size_t len = text::length(s);
  return len <= n ? s : text::substr(s, len - n);
}

// The home folder the scrub replaces, and the pattern built from it.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string regex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !(static_cast<unsigned char>(c) & 0x80)) out += '\\';
    out += c;
  }
  return out;
}

const Regex& home_pattern(const std::string& home) {
  static std::mutex mutex;
  static std::string cached_home;
  static std::unique_ptr<Regex> cached;
  std::lock_guard lock(mutex);
  if (!cached || cached_home != home) {
    std::string pattern = R"(/Users/[^/\s"']+)";
    std::string trimmed = home;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The home folder, wherever its exact text stands; "" and "/" would
    // replace nothing useful or every slash.
    if (!trimmed.empty() && trimmed != "/") pattern += "|" + regex_escape(trimmed);
    cached = std::make_unique<Regex>(pattern);
    cached_home = home;
  }
  return *cached;
}

std::string runtime_version() {
  std::string out = "C++" + std::to_string(__cplusplus / 100 % 100);
#ifdef __VERSION__
  out += " (GCC " __VERSION__ ")";
#endif
  return out;
}

void on_terminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      error("uncaught", e);
    } catch (...) {
    }
  }
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

std::filesystem::path log_dir() { return engine::env().data / "logs"; }

std::string scrub(std::string_view value) {
  // Bad bytes become U+FFFD, as the line writer would write them.
  const std::string text = text::valid_utf8(value) ? std::string(value) : text::to_utf8(text::to_u32(value));
  return home_pattern(home_folder()).sub([](const RegexMatch&) { return std::string("~"); }, text);
}

std::string cut_for_log(std::string_view value, size_t& room) {
  // What each code point takes in the line: printable ASCII itself, '"',
  // '\\' and the short escapes two bytes, other control characters and the
  // rest of the basic plane six ("\\u00xx"), the others a surrogate pair.
  auto cost = [](char32_t c) -> size_t {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') return 2;
    if (c < 0x20) return 6;
    if (c < 0x7f) return 1;
    return c < 0x10000 ? 6 : 12;
  };
  constexpr char32_t ELLIPSIS = U'\u2026';
  const std::u32string text = text::to_u32(value);
  size_t whole = 0;
  for (char32_t c : text) whole += cost(c);
  if (whole <= room) {
    room -= whole;
    return text::valid_utf8(value) ? std::string(value) : text::to_utf8(text);
  }
  if (room < cost(ELLIPSIS)) return "";
  size_t kept = 0, used = cost(ELLIPSIS);
  while (kept < text.size() && used + cost(text[kept]) <= room) used += cost(text[kept++]);
  room -= used;
  return text::to_utf8(std::u32string_view(text).substr(0, kept)) + "\u2026";
}

std::string stack_trace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out = "Traceback (most recent call last):\n";
  // backtrace lists the innermost call first.
  for (int i = n - 1; i >= 1 + skip; --i) {
    std::string line = symbols ? symbols[i] : "?";
    size_t open = line.find('('), plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      line = line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
    }
    out += "  " + line + "\n";
  }
  std::free(symbols);
  return out;
}

std::string describe(const std::exception& e) { return short_type_name(typeid(e)) + ": " + e.what(); }

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describe(ex);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return (type ? short_type_name(*type) : std::string("unknown")) + ": ";
  }
}

void setup() {
  if (current_writer()) return;
  std::filesystem::path dir = log_dir();
  make_private_folder(dir);
  auto w = std::make_shared<RotatingWriter>(dir / "engine.log");
  {
    std::lock_guard lock(writer_mutex);
    writer = w;
  }
  std::set_terminate(on_terminate);

  Json check = engine::system_check();
  Json fields = Json::object();
  fields["version"] = engine::env().version;
  fields["macos"] = os_version();
  fields["runtime"] = runtime_version();
  fields["chip"] = check["chip"];
  fields["ram_gb"] = check["ram_gb"];
  fields["free_gb"] = check["free_gb"];
  fields["mac_level"] = check["level"];
  log("app_start", fields);
}

void forward_lines(std::function<void(const std::string&)> sink) {
  {
    std::lock_guard lock(writer_mutex);
    line_sink = std::make_shared<std::function<void(const std::string&)>>(std::move(sink));
  }
  std::set_terminate(on_terminate);
}

void write_line(const std::string& line) {
  if (std::shared_ptr<RotatingWriter> w = current_writer()) w->write_line(line);
}

void reset() {
  std::lock_guard lock(writer_mutex);
  writer.reset();
  line_sink.reset();
}

void log(std::string_view event, const Json& fields) {
  std::shared_ptr<RotatingWriter> w = current_writer();
  auto sink = w ? nullptr : current_sink();
  if (!w && !sink) return;
  Json record = Json::object();
  record["t"] = iso_millis(local_time(std::chrono::system_clock::now()));
  record["lvl"] = "info";
  record["src"] = "engine";
  record["ev"] = std::string(event);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      const std::string& key = it.key();
      if (key == "level") {
        record["lvl"] = *it;
      } else {
        record[key] = it->is_string() ? Json(scrub(it->get_ref<const std::string&>())) : *it;
      }
    }
  }
  std::string line;
  try {
    line = json_log_text(record);
  } catch (const std::exception&) {
    return;  // a value with no JSON text: the line is dropped
  }
  if (w) {
    w->write_line(line);
    return;
  }
  try {
    (*sink)(line);
  } catch (...) {
  }
}

namespace {

void log_error(std::string_view event, const std::string& description, const std::string& trace,
               const Json& fields) {
  Json all = Json::object();
  all["level"] = "error";
  all["error"] = description;
  all["trace"] = last_chars(trace, TRACE_CHARS);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it.key() == "level" || it.key() == "error" || it.key() == "trace")
        throw std::invalid_argument("error() got a field named " + it.key());
      all[it.key()] = *it;
    }
  }
  log(event, all);
}

}  // namespace

void error(std::string_view event, const std::exception& e, const Json& fields, const std::string* trace) {
  std::string description = describe(e);
  std::string full = trace ? *trace : stack_trace(1) + description;
  log_error(event, description, full, fields);
}

void error(std::string_view event, std::exception_ptr e, const Json& fields, const std::string* trace) {
  std::string description = describe(e);
  std::string full = trace ? *trace : stack_trace(1) + description;
  log_error(event, description, full, fields);
}

void guard_thread(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    try {
      Json fields = Json::object();
      fields["thread"] = name;
      error("uncaught_thread", std::current_exception(), fields);
    } catch (...) {
    }
  }
}

}  // namespace velatone::diagnostics
