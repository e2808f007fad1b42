#include "diagnostics/support_report.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "common/json_scan.h"
#include "common/text.h"
#include "diagnostics/activity_log.h"
#include "diagnostics/machine.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/store/sessions.h"

namespace velatone::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr size_t NOTE_CHARS = 4000;
constexpr size_t MAX_SESSIONS = 200;
// zlib's default level (libzip's own default for DEFLATE is its slowest).
constexpr int DEFLATE_LEVEL = 6;
// Session records or log files read at once.
constexpr size_t MAX_THREADS = 4;

// Settings whose values are the user's own words: only their term counts go in.
const char* const TERM_SETTINGS[] = {"vocabulary", "next_glossary", "next_attendees"};
const char* const HIDDEN_SETTINGS[] = {"vocabulary", "next_glossary", "next_attendees", "accepted_at"};

// Null, false, zero, "" and empty lists and maps.
bool empty_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>() == 0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

// Text as it is; any other value as its JSON text.
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : json_log_text(v); }

// The bytes as UTF-8, every broken or cut sequence replaced by U+FFFD; for
// a log tail of megabytes, without the wide copy a decode would make.
std::string valid_utf8(std::string bytes) {
  if (text::valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  int32_t i = 0, n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes.data(), i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes, at, i - at);
  }
  return out;
}

size_t entries(const Json& v) { return v.is_array() || v.is_object() ? v.size() : 0; }

Json value_or_null(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

// One entry's bytes compressed ahead of the archive: a raw DEFLATE stream
// and the figures the archive records for it.
struct Deflated {
  std::string data;
  zip_uint64_t size = 0;  // uncompressed
  zip_uint32_t crc = 0;
};

Deflated deflate_entry(const std::string& bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start compressing");
  Deflated out;
  out.size = bytes.size();
  out.crc = static_cast<zip_uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  out.data.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data.data());
  zs.avail_out = static_cast<uInt>(out.data.size());
  int rc = deflate(&zs, Z_FINISH);
  out.data.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("cannot compress an archive entry");
  out.data.shrink_to_fit();
  return out;
}

// Hands one compressed entry to libzip, which stores it as it is.
struct DeflatedSource {
  Deflated entry;
  zip_uint64_t offset = 0;
  zip_error_t error;

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<DeflatedSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: self->offset = 0; return 0;
      case ZIP_SOURCE_READ: {
        zip_uint64_t n = std::min<zip_uint64_t>(len, self->entry.data.size() - self->offset);
        std::memcpy(data, self->entry.data.data() + self->offset, n);
        self->offset += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = self->entry.size;
        st->comp_size = self->entry.data.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = self->entry.crc;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// An archive assembled in memory from entries compressed beforehand.
class MemoryZip {
 public:
  MemoryZip() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_) archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!archive_) {
      if (buffer_) zip_source_free(buffer_);
      throw std::runtime_error("cannot open the support archive: " + why);
    }
    zip_source_keep(buffer_);  // read back after the archive is closed
  }
  ~MemoryZip() {
    if (archive_) zip_discard(archive_);
    zip_source_free(buffer_);
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  // Adds a DEFLATE entry dated `when`.
  void add(const std::string& name, Deflated entry, time_t when) {
    DeflatedSource& held = held_.emplace_back();
    held.entry = std::move(entry);
    zip_error_init(&held.error);
    zip_source_t* src = zip_source_function(archive_, DeflatedSource::callback, &held);
    if (!src) fail("cannot add " + name);
    zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(src);
      fail("cannot add " + name);
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, DEFLATE_LEVEL) < 0) fail("cannot compress " + name);
    if (zip_file_set_mtime(archive_, i, when, 0) < 0) fail("cannot date " + name);
    // A plain file readable by its owner alone once unpacked.
    if (zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | PRIVATE_FILE_MODE) << 16) < 0)
      fail("cannot protect " + name);
  }

  // Writes the archive and returns its bytes.
  std::string finish() {
    if (zip_close(archive_) < 0) fail("cannot write the support archive");
    archive_ = nullptr;
    held_.clear();
    std::string bytes;
    bool ok = zip_source_open(buffer_) == 0;
    if (ok) {
      ok = zip_source_seek(buffer_, 0, SEEK_END) == 0;
      zip_int64_t size = ok ? zip_source_tell(buffer_) : -1;
      ok = size > 0 && zip_source_seek(buffer_, 0, SEEK_SET) == 0;
      if (ok) {
        bytes.resize(static_cast<size_t>(size));
        ok = zip_source_read(buffer_, bytes.data(), static_cast<zip_uint64_t>(size)) == size;
      }
      zip_source_close(buffer_);
    }
    if (!ok) throw std::runtime_error("cannot read the support archive back");
    return bytes;
  }

 private:
  [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + zip_strerror(archive_)); }

  zip_source_t* buffer_ = nullptr;
  zip_t* archive_ = nullptr;
  std::deque<DeflatedSource> held_;  // read by libzip until the archive is closed
};

// Runs body(0) to body(count - 1) on up to MAX_THREADS threads, the calling
// one included; the first failure stops the rest and is thrown.
void run_parallel(size_t count, const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t i = next++; i < count; i = next++) body(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  size_t threads =
      std::min({count, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())), MAX_THREADS});
  std::vector<std::thread> helpers;
  try {
    for (size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one do the work.
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// The log files to copy: names holding ".log", in code-point order.
std::vector<std::string> log_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find(".log") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  return names;
}

Json settings_overview(const Json& settings) {
  Json out = Json::object();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (std::find(std::begin(HIDDEN_SETTINGS), std::end(HIDDEN_SETTINGS), it.key()) != std::end(HIDDEN_SETTINGS))
      continue;
    out[it.key()] = *it;
  }
  for (const char* key : TERM_SETTINGS)
    out[std::string(key) + "_terms"] = detail::count_terms(value_or_null(settings, key));
  return out;
}

Json machine_overview() {
  Json out = engine::system_check();
  out["macos"] = os_version();
  out["arch"] = machine_arch();
  return out;
}

// The digests of the newest sessions, read on a few threads at once.
Json session_digests() {
  Json listed = engine::list_sessions();
  const size_t count = std::min(listed.size(), MAX_SESSIONS);
  std::vector<std::optional<Json>> digests(count);
  run_parallel(count, [&](size_t i) {
    try {
      const Json& id = listed[i].at("id");
      if (!id.is_string()) return;
      digests[i] = detail::digest_text(
          read_file(engine::session_dir(id.get<std::string>()) / "session.json", Links::refuse));
    } catch (const std::exception&) {
      // Deleted or damaged since it was listed: left out.
    }
  });
  Json out = Json::array();
  for (std::optional<Json>& d : digests)
    if (d) out.push_back(std::move(*d));
  return out;
}

// The sizes of the top-level members named `keys` in the text of a JSON
// object that has been checked already: the number of elements of a list
// or map, 0 for any other value or a missing member. The last of repeated
// names counts, as in the parsed record.
std::vector<size_t> member_sizes(std::string_view text, std::initializer_list<std::string_view> keys) {
  std::vector<size_t> sizes(keys.size(), 0);
  int depth = 0;
  bool expect_key = false;  // inside the top-level object, before a name
  int member = -1;          // index in `keys` of the member whose value is read
  int counting = -1;        // index of the list or map whose elements are counted
  bool element_start = false;

  auto name_index = [&](std::string_view quoted) {
    std::string_view raw = quoted.substr(1, quoted.size() - 2);
    std::string name = raw.find('\\') == std::string_view::npos ? std::string(raw)
                                                                : parse_json(std::string(quoted)).get<std::string>();
    int k = 0;
    for (std::string_view key : keys) {
      if (key == name) return k;
      ++k;
    }
    return -1;
  };
  // A value starts at depth 1 (the top-level object's member values).
  auto value_starts = [&](bool container) {
    if (member >= 0) {
      sizes[member] = 0;
      if (container) counting = member;
    }
    member = -1;
  };
  auto element = [&] {
    if (depth == 2 && counting >= 0 && element_start) {
      ++sizes[counting];
      element_start = false;
    }
  };

  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    switch (c) {
      case '"': {
        size_t end = i + 1;
        while (true) {
          end = text.find_first_of("\"\\", end);
          if (end == std::string_view::npos) return sizes;  // not for checked text
          if (text[end] != '\\') break;
          end += 2;
        }
        ++end;
        if (depth == 1 && expect_key) {
          member = name_index(text.substr(i, end - i));
          expect_key = false;
        } else if (depth == 1) {
          value_starts(false);
        } else {
          element();
        }
        i = end;
        continue;
      }
      case '{':
      case '[':
        if (depth == 1) value_starts(true);
        element();
        ++depth;
        if (depth == 1) expect_key = true;
        if (depth == 2) element_start = true;
        break;
      case '}':
      case ']':
        if (depth == 2) counting = -1;
        --depth;
        break;
      case ',':
        if (depth == 1) expect_key = true;
        if (depth == 2) element_start = true;
        break;
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      default:  // a number or a literal
        if (depth == 1) value_starts(false);
        element();
    }
    ++i;
  }
  return sizes;
}

std::string readme(const std::string& id) {
  return "Velatone support report " + id +
         "\n\n"
         "Contains: app version, computer model, settings, permission status, recording lengths and errors, and the\n"
         "app's activity log. It does NOT contain any recordings, transcript text, titles or names.\n";
}

std::string local_date(const LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

}  // namespace

namespace detail {

std::string report_id() {
  unsigned char bytes[3];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot draw a report id");
    }
    got += static_cast<size_t>(n);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "VT-%02X%02X%02X", bytes[0], bytes[1], bytes[2]);
  return buf;
}

size_t count_terms(const Json& value) {
  if (empty_value(value)) return 0;
  std::u32string s = text::to_u32(text_form(value));
  size_t count = 0;
  bool blank = true;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == U',' || s[i] == U';' || s[i] == U'\n') {
      if (!blank) ++count;
      blank = true;
    } else if (!text::is_space(s[i])) {
      blank = false;
    }
  }
  return count;
}

Json session_summary(const Json& s) {
  if (!s.is_object()) throw std::invalid_argument("a session record is not an object");
  Json d = Json::object();
  for (const char* key : {"id", "created", "duration", "status", "group", "part", "offset"})
    d[key] = value_or_null(s, key);
  Json error = value_or_null(s, "error");
  d["error"] = empty_value(error) ? Json() : Json(scrub(text_form(error)));
  for (const char* key : {"segments", "speakers", "attendees", "glossary", "corrections"})
    d[key] = entries(value_or_null(s, key));
  Json title = value_or_null(s, "title");
  d["recovered"] = title.is_string() && title.get_ref<const std::string&>().find("recovered") != std::string::npos;
  d["imported"] = empty_value(value_or_null(s, "group"));
  return d;
}

Json digest_text(std::string_view text) {
  std::optional<Json> found = parse_json_members(text, {"id", "title", "created", "duration", "status", "group", "part",
                                                        "offset", "error", "speakers", "attendees", "glossary"});
  if (!found) throw std::invalid_argument("a session record is not an object");
  Json d = session_summary(*found);
  // The transcript's lines are only counted, not built.
  std::vector<size_t> sizes = member_sizes(text, {"segments", "corrections"});
  d["segments"] = sizes[0];
  d["corrections"] = sizes[1];
  return d;
}

std::optional<std::string> tail(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A folder, a pipe or a device is no log file (a pipe would never end).
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  size_t size = static_cast<size_t>(st.st_size);
  off_t start = static_cast<off_t>(size > limit ? size - limit : 0);
  std::string bytes(std::min(size, limit), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // cut short while we read
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return scrub(valid_utf8(std::move(bytes)));
}

}  // namespace detail

SupportReport report(const Json& note, const Json& client) {
  SupportReport out;
  out.id = detail::report_id();
  Json settings = engine::get_settings();
  Json sessions = session_digests();
  const size_t digest_count = sessions.size();

  const auto now = std::chrono::system_clock::now();
  const engine::Environment& env = engine::env();
  Json app = Json::object();
  app["version"] = env.version;
  app["terms_accepted"] = value_or_null(settings, "accepted_terms_version");
  app["terms_current"] = engine::TERMS_VERSION;
  app["setup_done"] = value_or_null(settings, "setup_done");
  app["sandboxed"] = env.data.string().find("Containers") != std::string::npos;

  Json overview = Json::object();
  overview["report_id"] = out.id;
  overview["created"] = iso_seconds(local_time(now));
  overview["note"] = text::substr(scrub(note.is_null() ? "" : text_form(note)), 0, NOTE_CHARS);
  overview["app"] = std::move(app);
  overview["mac"] = machine_overview();
  overview["settings"] = settings_overview(settings);
  overview["client"] = empty_value(client) ? Json::object() : client;
  overview["sessions"] = std::move(sessions);

  log("support_report", Json::object({{"report_id", out.id}, {"sessions", digest_count}}));

  const time_t when = std::chrono::system_clock::to_time_t(now);
  Deflated overview_entry = deflate_entry(json_file_text(overview, true));
  overview = Json();
  const fs::path dir = log_dir();
  const std::vector<std::string> names = log_file_names(dir);
  std::vector<std::optional<Deflated>> tails(names.size());
  run_parallel(names.size(), [&](size_t i) {
    if (std::optional<std::string> text = detail::tail(dir / names[i])) tails[i] = deflate_entry(*text);
  });

  MemoryZip zip;
  zip.add("report.json", std::move(overview_entry), when);
  for (size_t i = 0; i < names.size(); ++i)
    if (tails[i]) zip.add("logs/" + names[i], std::move(*tails[i]), when);
  tails.clear();
  zip.add("README.txt", deflate_entry(readme(out.id)), when);
  out.archive = zip.finish();

  out.file_name =
      "Velatone-Support-" + local_date(local_time(std::chrono::system_clock::now())) + "-" + out.id + ".zip";
  return out;
}

}  // namespace velatone::diagnostics
