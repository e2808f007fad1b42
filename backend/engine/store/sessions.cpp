#include "engine/store/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <random>
#include <system_error>
#include <vector>

#include "accuracy/terms.h"
#include "common/files.h"
#include "common/folders.h"
#include "common/json_scan.h"
#include "common/text.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/state.h"

namespace velatone::engine {

namespace {

const char* const RECORD = "session.json";
// A record file whose status figures are this much older than the moment it
// was read cannot change again without its figures changing too (file times
// advance in steps of a few milliseconds at most).
constexpr double SETTLE_SECONDS = 2.0;

int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool same_file(const FileFigures& r, const struct stat& st) {
  return r.dev == st.st_dev && r.ino == st.st_ino && r.size == st.st_size && r.mtime_ns == ns(st.st_mtim) &&
         r.ctime_ns == ns(st.st_ctim);
}

void remember_file(FileFigures& r, const struct stat& st, double read_at) {
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.size = st.st_size;
  r.mtime_ns = ns(st.st_mtim);
  r.ctime_ns = ns(st.st_ctim);
  const int64_t limit = static_cast<int64_t>((read_at - SETTLE_SECONDS) * 1e9);
  r.settled = r.mtime_ns < limit && r.ctime_ns < limit;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

[[noreturn]] void not_a_record() { throw SessionUnreadable("the session file holds no JSON object"); }

// Record text is UTF-8 before it is JSON; this also keeps the parser's
// messages, which quote the text, printable.
void check_utf8(const std::string& text) {
  if (!text::valid_utf8(text)) throw SessionUnreadable("the session file is not valid UTF-8 text");
}

[[noreturn]] void bad_json(const std::exception& e) {
  throw SessionUnreadable(std::string("the session file is not valid JSON: ") + e.what());
}

// The SessionSummary of a record's text.
Json summarize(const std::string& text) {
  static const char* const keys[] = {"id", "title", "created", "duration", "status", "group", "part", "offset"};
  std::optional<Json> found;
  try {
    found = parse_json_members(text, {"id", "title", "created", "duration", "status", "group", "part", "offset"});
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    check_utf8(text);
    bad_json(e);
  }
  if (!found) not_a_record();
  Json summary = Json::object();
  for (const char* key : keys) {
    auto it = found->find(key);
    summary[key] = it == found->end() ? Json() : *it;
  }
  return summary;
}

std::string new_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32)};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(buf, 10);
}

Json create_record(const std::string& sid, const std::optional<std::string>& title,
                   const std::optional<LocalTime>& created, const Json& extra) {
  const LocalTime when = created ? *created : local_time(std::chrono::system_clock::now());

  Json settings = get_settings();
  Json terms = Json::object();
  terms["glossary"] = accuracy::parse_terms(settings["next_glossary"]);
  terms["attendees"] = accuracy::parse_terms(settings["next_attendees"]);
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) terms[it.key()] = it.value();

  Json record = Json::object();
  record["id"] = sid;
  record["title"] = title && !title->empty() ? *title : default_title(when);
  record["created"] = iso_seconds(when);
  record["duration"] = 0;
  record["status"] = "processing";
  record["speakers"] = Json::object();
  record["segments"] = Json::array();
  record["error"] = nullptr;
  for (auto it = terms.begin(); it != terms.end(); ++it) record[it.key()] = it.value();
  save(sid, record);
  return record;
}

}  // namespace

SessionNotFound::SessionNotFound(const std::string& sid) : std::runtime_error("no session " + sid) {}
SessionExists::SessionExists(const std::string& sid) : std::runtime_error("session folder exists: " + sid) {}

bool valid_session_id(const std::string& sid) {
  return !sid.empty() && sid != "." && sid != ".." && sid.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

fs::path session_dir(const std::string& sid) {
  if (!valid_session_id(sid)) throw SessionNotFound(sid);
  return env().data / sid;
}

namespace {

bool missing(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// The record file's text; SessionNotFound when it is missing. Its revision
// is remembered with the file's figures, so that revision() need not read
// the file again while they stay the same.
std::string record_text(const std::string& sid) {
  fs::path file = session_dir(sid) / RECORD;
  struct stat st {};
  const double read_at = epoch_seconds();
  std::string text;
  try {
    text = read_file(file, st, Links::refuse);
  } catch (const std::system_error& e) {
    if (missing(e.code())) throw SessionNotFound(sid);
    throw;
  }
  KnownRevision known;
  remember_file(known.file, st, read_at);
  known.revision = revision_of(text);
  State& s = state();
  std::lock_guard lock(s.revision_lock);
  s.revisions.insert_or_assign(sid, std::move(known));
  return text;
}

Json parse_record(const std::string& text) {
  check_utf8(text);
  Json record;
  try {
    record = parse_json(text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    bad_json(e);
  }
  if (!record.is_object()) not_a_record();
  return record;
}

}  // namespace

std::string revision_of(std::string_view text) {
  // FNV-1a over the bytes, with their count: stable across runs and builds,
  // so a revision the page kept still compares after a restart.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "\"%016llx-%llx\"", static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(text.size()));
  return buf;
}

Json load(const std::string& sid) { return parse_record(record_text(sid)); }

std::string revision(const std::string& sid) {
  const fs::path file = session_dir(sid) / RECORD;
  struct stat st {};
  State& s = state();
  if (lstat(file.c_str(), &st) != 0) {
    if (missing(std::error_code(errno, std::generic_category()))) {
      std::lock_guard lock(s.revision_lock);
      s.revisions.erase(sid);
      throw SessionNotFound(sid);
    }
    fail("cannot look at", file);
  }
  {
    std::lock_guard lock(s.revision_lock);
    auto known = s.revisions.find(sid);
    if (known != s.revisions.end() && known->second.file.settled && same_file(known->second.file, st))
      return known->second.revision;
  }
  return revision_of(record_text(sid));
}

RevisedRecord load_revised(const std::string& sid) {
  std::string text = record_text(sid);
  return {parse_record(text), revision_of(text)};
}

namespace {

// The session-write lock, held across processes: the backend and its job
// process both write records, so besides this process's mutex the session's
// folder itself is locked (flock) while its record is read, changed and
// written. A folder that cannot be opened is not locked: the write then
// fails on its own.
class RecordWriteLock {
 public:
  explicit RecordWriteLock(const fs::path& dir) : guard_(state().lock) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RecordWriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordWriteLock(const RecordWriteLock&) = delete;
  RecordWriteLock& operator=(const RecordWriteLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace

void save(const std::string& sid, const Json& record) {
  const fs::path dir = session_dir(sid);
  RecordWriteLock lock(dir);
  detail::write_json(dir / RECORD, record);
}

void remove_record_temporaries(const std::string& sid) noexcept {
  try {
    const fs::path dir = session_dir(sid);
    RecordWriteLock lock(dir);
    remove_temporaries(dir, {RECORD});
  } catch (...) {
  }
}

Json update(const std::string& sid, const std::function<bool(Json&)>& change) {
  return update_revised(sid, [&](Json& record, const std::string&) { return change(record); }).record;
}

RevisedRecord update_revised(const std::string& sid,
                             const std::function<bool(Json&, const std::string& revision)>& change) {
  const fs::path dir = session_dir(sid);
  const fs::path file = dir / RECORD;
  RecordWriteLock lock(dir);
  RevisedRecord r = load_revised(sid);
  if (change(r.record, r.revision)) {
    detail::write_json(file, r.record);
    r.revision = revision_of(json_file_text(r.record));  // the bytes just written
  }
  return r;
}

namespace {

// Looks at every record file of the data folder, reading and summarising
// only those that changed since the last look, and calls each(name, record)
// for every readable one. Called under the list lock.
template <class Each>
void scan_records(State& s, Each&& each) {
  const fs::path data = env().data;
  const uint64_t scan = ++s.scans;
  DIR* dir = opendir(data.c_str());
  if (dir) {
    std::string name, record;
    while (dirent* entry = readdir(dir)) {
      name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Looked at from the folder: no walk of the whole path for each record.
      record.assign(name).append("/").append(RECORD);
      if (fstatat(dirfd(dir), record.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // not a session folder
      auto cached = s.listed.find(name);
      if (cached == s.listed.end() || !cached->second.file.settled || !same_file(cached->second.file, st)) {
        try {
          double read_at = epoch_seconds();
          std::string text = read_file(data / name / RECORD, st, Links::refuse);
          std::optional<size_t> hash;
          auto hashed = [&] {
            if (!hash) hash = std::hash<std::string_view>{}(text);
            return *hash;
          };
          // Text that hashes as it did when last read is summarised as it was.
          const bool unchanged = cached != s.listed.end() && cached->second.hash &&
                                 static_cast<size_t>(cached->second.file.size) == text.size() &&
                                 *cached->second.hash == hashed();
          if (!unchanged) {
            Json summary = summarize(text);
            cached = s.listed.insert_or_assign(name, ListedRecord{}).first;
            cached->second.summary = std::move(summary);
          }
          remember_file(cached->second.file, st, read_at);
          // A record not yet settled keeps its hash for the next listing's
          // compare; a settled one is read again only once its figures
          // change, and without a hash it is then summarised anew.
          if (!cached->second.file.settled) hashed();
          cached->second.hash = hash;
        } catch (const std::exception& e) {
          s.listed.erase(name);
          detail::diag("session_unreadable", e, {{"sid", name}});
          continue;
        }
      }
      cached->second.scan = scan;
      each(name, cached->second);
    }
    closedir(dir);
  }
  std::erase_if(s.listed, [&](const auto& kv) { return kv.second.scan != scan; });
}

uint64_t mixed(uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::optional<Json> list_sessions_when(const std::function<bool(const ListFigures&)>& wanted) {
  State& s = state();
  struct Item {
    std::string created;  // sort key; "" when the record's is not text
    const Json* summary;
  };
  std::vector<Item> items;
  ListFigures figures;
  uint64_t sum = 0, count = 0;
  std::lock_guard lock(s.list_lock);
  scan_records(s, [&](const std::string& name, const ListedRecord& r) {
    // A settled record is told by its file's figures, one written too
    // shortly before by its content; either way with its folder's name.
    uint64_t h = mixed(std::hash<std::string>{}(name));
    if (r.file.settled) {
      for (int64_t figure : {static_cast<int64_t>(r.file.dev), static_cast<int64_t>(r.file.ino), r.file.size,
                             r.file.mtime_ns, r.file.ctime_ns})
        h = mixed(h ^ static_cast<uint64_t>(figure));
    } else {
      h = mixed(h ^ mixed(r.hash.value_or(0)) ^ static_cast<uint64_t>(r.file.size));
    }
    sum += h;  // in any order: the listing's order follows from the records
    ++count;
    const Json& status = r.summary["status"];
    if (status.is_string() && status.get_ref<const std::string&>() == "processing")
      figures.processing.push_back(r.summary["id"].is_string() ? r.summary["id"].get<std::string>() : name);
    const Json& created = r.summary["created"];
    items.push_back({created.is_string() ? created.get<std::string>() : std::string(), &r.summary});
  });
  char buf[48];
  std::snprintf(buf, sizeof buf, "%016llx-%llx", static_cast<unsigned long long>(sum),
                static_cast<unsigned long long>(count));
  figures.revision = buf;
  if (!wanted(figures)) return std::nullopt;
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.created > b.created; });
  Json out = Json::array();
  for (const Item& item : items) out.push_back(*item.summary);
  return out;
}

Json list_sessions() {
  return *list_sessions_when([](const ListFigures&) { return true; });
}

ListFigures list_figures() {
  ListFigures out;
  list_sessions_when([&](const ListFigures& figures) {
    out = figures;
    return false;
  });
  return out;
}

std::string default_title(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Recording %.3s %02d, ", month_name(t.month), t.day);
  return buf + clock_12h(t.hour, t.minute);
}

Json new_session(const std::optional<std::string>& title, const std::optional<LocalTime>& created,
                 const Json& extra) {
  if (!extra.is_null() && !extra.is_object()) throw std::invalid_argument("extra must be a JSON object");
  const std::string sid = new_id();
  const fs::path dir = env().data / sid;
  create_folder(env().data);
  if (mkdir(dir.c_str(), PRIVATE_FOLDER_MODE) != 0) {
    if (errno == EEXIST) throw SessionExists(sid);
    fail("cannot create", dir);
  }
  try {
    sync_to_disk(env().data);  // the new folder's entry
    return create_record(sid, title, created, extra);
  } catch (...) {
    // A session without its record would never be listed: nothing stays.
    std::error_code ec;
    remove_tree(dir, ec);
    throw;
  }
}

// The job-start mark that earlier versions kept in a session's folder while
// its job ran; nothing reads it any more.
constexpr const char* FORMER_JOB_MARK = "job-started";

void remove_leftover_temporaries() {
  const fs::path data = env().data;
  remove_temporaries(data, {"settings.json"});
  if (DIR* dir = opendir(data.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (!looks_like_session_id(entry->d_name)) continue;
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      remove_temporaries(data / entry->d_name, {RECORD, "audio.wav", FORMER_JOB_MARK});
      std::error_code ec;
      fs::remove(data / entry->d_name / FORMER_JOB_MARK, ec);
    }
    closedir(dir);
  }
  remove_download_leftovers();
}

void remove_download_leftovers() noexcept {
  try {
    // A cache others can change is left alone.
    const fs::path cache = env().model_cache;
    std::error_code ec;
    if (cache.empty() || !fs::is_directory(cache, ec)) return;
    if (!folder_problem(cache).empty()) return;
    const std::string whisper = std::string(WHISPER_PUBLIC_ID) + ".bin";
    const std::string segmentation = "sherpa-onnx-pyannote-segmentation-3-0";
    remove_temporaries(cache, {whisper, "nemo_en_titanet_small.onnx", segmentation + ".download"});
    remove_temporaries(cache / "whisper-large-v3-turbo", {whisper});
    // The segmentation model's archive and the folder it is unpacked in
    // live only while that model is fetched.
    fs::remove(cache / (segmentation + ".download"), ec);
    fs::remove_all(cache / (segmentation + ".unpacked"), ec);
  } catch (...) {
  }
}

void remove_leftover_folders() {
  const fs::path data = env().data;
  DIR* dir = opendir(data.c_str());
  if (!dir) return;
  std::vector<std::string> leftovers;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!looks_like_session_id(name)) continue;
    struct stat st {};
    if (lstat((data / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (lstat((data / name / RECORD).c_str(), &st) == 0 || errno != ENOENT) continue;
    leftovers.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) {
    try {
      remove_tree(data / name);
      detail::diag("session_leftover_removed", {{"sid", name}});
    } catch (const std::exception& e) {
      detail::diag("session_leftover_removed", e, {{"sid", name}});
    }
  }
}

}  // namespace velatone::engine
