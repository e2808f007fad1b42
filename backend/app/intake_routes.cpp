// Uploaded recording parts, imported audio files and the sample recording.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "app/body_pipe.h"
#include "app/request_values.h"
#include "app/routes.h"
#include "common/clock.h"
#include "common/text.h"
#include "diagnostics/activity_log.h"
#include "engine/store/audio_import.h"
#include "engine/store/environment.h"
#include "engine/store/intake.h"

namespace velatone::app {

namespace {

constexpr size_t MAX_NAME_BYTES = 255;
// The longest extension an imported file keeps; the converter reads the
// content, not the name.
constexpr size_t MAX_EXTENSION_BYTES = 32;

// A private folder in the system's temporary location, removed with its
// contents when the object goes.
class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "velatone-import-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    path_ = pattern;
  }
  ~PrivateTempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a file piece by piece; closes it when the object goes.
class FileWriter {
 public:
  explicit FileWriter(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0 && ::close(fd_) != 0 && !error_) error_ = errno;
    fd_ = -1;
    if (error_) throw std::system_error(error_, std::generic_category(), "cannot write " + path_.string());
  }
  int error() const { return error_; }

 private:
  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a space, "%xx" a byte, anything else as it is.
std::string query_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> first_query_value(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string key = query_decode(item.substr(0, eq));
      if (key == name) return eq == std::string_view::npos ? std::string() : query_decode(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

std::optional<std::string> upload_base_name(const std::string& client_name) {
  size_t slash = client_name.rfind('/');
  std::string base = slash == std::string::npos ? client_name : client_name.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.size() > MAX_NAME_BYTES ||
      base.find('\0') != std::string::npos)
    return std::nullopt;
  return base;
}

std::string import_extension(const std::string& base) {
  return text::cut_to_bytes(engine::detail::extension_of(base), MAX_EXTENSION_BYTES);
}

std::string name_stem(const std::string& base) {
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return base;
  return base.substr(0, dot);
}

std::optional<fs::path> sample_audio() {
  for (const fs::path& candidate : SAMPLE_AUDIO()) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

namespace routes {

void upload_recording(Call& call) {
  const httplib::Request& req = call.request;
  // Read from the request line itself: the library's own decoding keeps "+".
  engine::PartUpload info = upload_fields(
      [&](const char* name) { return first_query_value(req.target, name); },
      epoch_seconds());

  // The engine pulls the body on a thread of its own while this one reads
  // it off the connection; a duplicate part's body is read and dropped.
  BodyPipe pipe;
  std::string sid;
  std::exception_ptr failure;
  std::thread store([&] {
    try {
      sid = engine::import_recording(pipe, info);
    } catch (...) {
      failure = std::current_exception();
    }
    pipe.close_reader();
  });
  bool complete = false;
  try {
    complete = call.stream_body([&](const char* data, size_t size) {
      pipe.write(data, size);
      return true;
    });
  } catch (...) {
    pipe.finish(false);
    store.join();
    throw;
  }
  pipe.finish(complete);
  store.join();
  if (failure && disk_full(failure)) {
    // A refusal of its own, so that the host says the disk is full and
    // keeps the part for a later try.
    diagnostics::error("request_failed", failure, Json{{"path", "/api/upload-recording"}, {"method", "POST"}});
    reply_error(call.response, 507, failure_message(failure, engine::env().data));
    return;
  }
  if (failure) std::rethrow_exception(failure);
  reply_id(call.response, sid);
}

void import_file(Call& call) {
  if (!call.request.is_multipart_form_data()) throw HttpError(400);  // no "file" field
  PrivateTempFolder folder;
  std::optional<fs::path> saved;
  std::string title;
  bool found = false, refused = false;
  std::unique_ptr<FileWriter> writer;
  bool ok = call.stream_multipart(
      [&](const httplib::MultipartFormData& part) {
        if (writer) writer->close();
        writer.reset();
        if (found || part.name != "file") return true;
        found = true;
        // A name that is not UTF-8 is taken with its stray bytes as U+FFFD.
        auto base = upload_base_name(text::to_utf8(text::to_u32(part.filename)));
        if (!base) {
          refused = true;
          return true;
        }
        // The converter sees a neutral name: its messages, which name the
        // file, reach the activity log. Only the extension is kept.
        title = name_stem(*base);
        saved = folder.path() / ("import" + import_extension(*base));
        writer = std::make_unique<FileWriter>(*saved);
        return true;
      },
      [&](const char* data, size_t size) { return !writer || writer->write(data, size); });
  if (writer && writer->error()) writer->close();  // throws the write error
  if (!ok) throw HttpError(400);
  if (writer) writer->close();
  if (!found) throw HttpError(400);
  if (refused) {
    reply_error(call.response, 400, engine::UnreadableAudio().what());
    return;
  }
  try {
    reply_id(call.response, engine::import_audio(*saved, title));
  } catch (const engine::UnreadableAudio& e) {
    reply_error(call.response, 400, e.what());
  }
}

void sample_info(Call& call) { reply_json(call.response, Json{{"available", sample_audio().has_value()}}); }

void sample_import(Call& call) {
  auto path = sample_audio();
  if (!path) {
    reply_error(call.response, 404, "This build has no sample.");
    return;
  }
  reply_id(call.response, engine::import_audio(*path, "Sample: project check-in"));
}

}  // namespace routes
}  // namespace velatone::app
