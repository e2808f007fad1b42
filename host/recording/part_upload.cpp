/*
 * Moves finished part files from disk to the backend and deletes each one once a session id has
 * come back. Part names are parsed back into parts, turned into an upload address and posted by
 * send_part_file, whose exceptions tell run() what kind of failure it met. Each upload is a thread
 * in run(), looping over engine check, send and wait until the part is taken, its file is gone or
 * the uploader ends. These threads share the counters and flags guarded by mutex_, and changed_ is
 * notified when one of them may let a waiter go on.
 */
#include "recording/part_upload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "common/own_server.h"
#include "recording/part_writer.h"
#include "recording/rec_error.h"

namespace velatone::host {

namespace {

// Empty pieces are dropped, so "a__b" gives "a" and "b". Callers rely on this when they read the
// first character of a piece without testing its length.
std::vector<std::string> pieces(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A whole decimal number with an optional sign, nothing else.
std::optional<std::int64_t> whole_number(std::string_view text) {
  // from_chars takes a minus sign but no plus: one plus sign is taken here,
  // and a sign after it is not a number.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number must use up the whole text: "12x" stops early and is refused, and a value beyond 64
  // bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// curl allocates the escaped text, so it is copied and then released with curl_free. A null result
// becomes empty text.
std::string escape(CURL* curl, const std::string& value) {
  char* out = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
  std::string text = out ? out : "";
  curl_free(out);
  return text;
}

// The full size is returned even when nothing is stored, because curl ends the transfer on any
// other count. The limit is tested before appending, so the chunk that crosses 1,000,000 bytes is
// still kept whole.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() < 1'000'000) body->append(data, size * count);
  return size * count;
}

size_t read_file_chunk(char* buffer, size_t size, size_t count, void* file) {
  size_t n = std::fread(buffer, size, count, static_cast<FILE*>(file));
  // A count of 0 means end of data to curl, so a read error has to abort explicitly or it would
  // look like the end of the file.
  if (n == 0 && std::ferror(static_cast<FILE*>(file))) return CURL_READFUNC_ABORT;
  return n;
}

// A result of 1 makes curl abort the transfer, which send_part_file then reports as a
// TransportError. An empty function never cancels.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return *cancelled && (*cancelled)() ? 1 : 0;
}

// The "error" text of an engine's refusal, when it has one.
std::optional<std::string> engine_error_text(const std::string& body) {
  // A body that is not JSON is no failure of its own here: the status already tells of the
  // refusal, and the caller falls back to its fixed text.
  try {
    Json reply = parse_json(body);
    auto error = reply.is_object() ? reply.find("error") : reply.end();
    if (error != reply.end() && error->is_string() && !error->get<std::string>().empty())
      return error->get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// The promise "within a minute" matches the default retry_every of 60 seconds; the two belong
// together.
std::string upload_failed_message(std::int64_t index, const std::string& error) {
  return "Could not save part " + std::to_string(index) + " of the recording: " + error +
         "\n\nIt is kept on disk and will be tried again within a minute, until it is saved.";
}

std::optional<Part> parse_part(const fs::path& file) {
  if (file.extension() != ".wav") return std::nullopt;
  auto parts = pieces(file.stem().string(), '_');
  // "1700000000-abc_p2_o960000.wav" gives group "1700000000-abc", index 2 and offset 960000. An
  // underscore inside the group would make more than three pieces and the name would be refused.
  if (parts.size() != 3 || parts[1][0] != 'p' || parts[2][0] != 'o') return std::nullopt;
  auto index = whole_number(std::string_view(parts[1]).substr(1));
  auto offset = whole_number(std::string_view(parts[2]).substr(1));
  if (!index || !offset) return std::nullopt;
  return Part{file, parts[0], *index, *offset, false};
}

// For group "1700000000-abc" the first piece is read as 1700000000. As in whole_number, one plus
// sign is taken off by hand because from_chars does not accept it.
double part_started(const Part& part) {
  auto parts = pieces(part.group, '-');
  if (parts.empty()) return 0;
  double value = 0;
  std::string_view text = parts[0];
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '+' || text[0] == '-') return 0;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string upload_url(const std::string& base, const Part& part, bool recovered) {
  CURL* curl = curl_easy_init();
  // The offset goes out in seconds, not frames: 960000 frames / 16000 become 60. The group is
  // escaped because it can come from a file name found in the folder.
  std::string url = base + "api/upload-recording?group=" + escape(curl, part.group) +
                    "&part=" + std::to_string(part.index) +
                    "&offset=" + escape(curl, format_real(static_cast<double>(part.offset) / kFramesPerSecond)) +
                    "&started=" + escape(curl, format_real(part_started(part))) +
                    "&final=" + (part.final ? "1" : "0") + "&recovered=" + (recovered ? "1" : "0");
  curl_easy_cleanup(curl);
  return url;
}

std::string send_part_file(const std::string& url, const fs::path& file, long timeout_seconds,
                           const std::function<bool()>& cancelled) {
  // A part is read as the file itself, never through a symlink put in its place.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE* in = fd < 0 ? nullptr : fdopen(fd, "rb");
  if (!in) {
    // errno is saved first, since close may overwrite it. When fdopen fails the descriptor is
    // still ours to close; once it succeeds, fclose closes both.
    int e = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot read " + file.string());
  }
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) {
    std::fclose(in);
    throw std::system_error(ec, "cannot read " + file.string());
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(in);
    throw TransportError("cannot start a transfer");
  }
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: audio/wav");
  // A header name without a value removes the header: curl would otherwise add "Expect:
  // 100-continue" to a large post and wait for an answer before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file_chunk);
  curl_easy_setopt(curl, CURLOPT_READDATA, in);
  // With the length known, curl announces it as Content-Length and takes the body from the read
  // callback, so the part is never held in memory whole.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Uploads run on several threads, where curl must not use signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The "*" turns proxies off for every host, including those set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  // curl calls the progress function, and so polls `cancelled`, only while NOPROGRESS is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
  ServerCheck check;
  only_own_server(curl, check);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Headers, handle and file are released before the first of the throws below, so none of them
  // leaks on a failed upload. The status had to be read while the handle still existed.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::fclose(in);
  // Tested before rc, so that a refused server is reported as ForeignServer whatever result curl
  // gave.
  if (check.refused) throw ForeignServer(check.reason);
  if (rc != CURLE_OK) throw TransportError(curl_easy_strerror(rc));
  if (status == kInsufficientStorage) throw RecError(3, engine_error_text(body).value_or(kEngineDiskFull));
  if (status != 200) throw RecError(3, kRejectedUpload);
  Json reply = parse_json(body);
  auto id = reply.is_object() ? reply.find("id") : reply.end();
  // A 200 reply without a text id counts as a refusal: run() deletes the file when this function
  // returns, so it may return only with an id.
  if (!reply.is_object() || id == reply.end() || !id->is_string()) throw RecError(3, kRejectedUpload);
  return id->get<std::string>();
}

PartUploader::PartUploader(std::string base, fs::path folder, UploaderHooks hooks)
    : base_(std::move(base)), folder_(std::move(folder)), hooks_(std::move(hooks)) {}

// Once stopping_ is set, upload() adds no more threads, so threads_ can be walked without the
// lock. The joins must happen outside it, because each run() takes mutex_ before it ends.
PartUploader::~PartUploader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void PartUploader::upload(const Part& part, bool recovered) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Threads of finished uploads are joined here, so a long session keeps none.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      // Joining under mutex_ cannot deadlock: a thread lists its id in its last locked section and
      // takes the lock no more after that.
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
  // Counted before the thread starts, so a wait_idle() right after this call already waits for it.
  ++running_;
  threads_.emplace_back([this, part, recovered] { run(part, recovered); });
}

void PartUploader::retry_stored() {
  std::vector<std::string> names;
  std::error_code ec;
  // Names are collected before any upload starts, as uploads delete files from this same folder. A
  // folder that cannot be read sets ec and ends the loop without an exception.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto part = parse_part(folder_ / name);
    // A part a running recorder still writes is never sent or deleted.
    if (part && !part_file_in_use(part->url)) upload(*part, true);
  }
}

void PartUploader::retry_waiting() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the lock, so a waiter between testing its condition and falling asleep cannot
    // miss it.
    ++rounds_;
  }
  changed_.notify_all();
}

unsigned PartUploader::rounds() {
  std::lock_guard lock(mutex_);
  return rounds_;
}

void PartUploader::wait_idle() {
  std::unique_lock lock(mutex_);
  // Parked uploads still count as running: with 3 running and 1 parked, this waits for the other
  // two.
  changed_.wait(lock, [this] { return running_ == parked_; });
}

void PartUploader::wait(double seconds, unsigned since, bool parked) {
  // The hook replaces only the short waits; a parked wait has to be the real one, as it keeps
  // parked_ for wait_idle().
  if (hooks_.wait && !parked) {
    hooks_.wait(seconds);
    return;
  }
  std::unique_lock lock(mutex_);
  if (parked) {
    ++parked_;
    changed_.notify_all();
  }
  // If retry_waiting() was called during the failed try, rounds_ already differs from `since` and
  // the wait ends at once.
  changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_ || rounds_ != since; });
  // wait_for has taken the lock again, so parked_ drops before wait_idle() can look, and the
  // upload counts as busy once more.
  if (parked) --parked_;
}

void PartUploader::run(Part part, bool recovered) {
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  auto log = [this](std::string_view ev, std::string_view level, const Json& fields) {
    if (hooks_.log) hooks_.log(ev, level, fields);
  };
  auto send_to_page = [this](const Json& event) {
    if (hooks_.send_to_page) hooks_.send_to_page(event);
  };
  // The outer try keeps an exception from a hook inside this thread, where it would end the
  // program, and lets the bookkeeping at the end still run.
  try {
    for (int attempt = 1;; ++attempt) {
      if (hooks_.wait_for_engine && !hooks_.wait_for_engine(stopping)) break;
      // A call of retry_waiting() from here on makes the next try follow at once.
      const unsigned this_round = rounds();
      std::exception_ptr error;
      try {
        std::string id = hooks_.send ? hooks_.send(part, recovered)
                                     : send_part_file(upload_url(base_, part, recovered), part.url, hooks_.timeout_seconds, stopping);
        std::error_code ignored;
        fs::remove(part.url, ignored);
        log("part_saved", "info",
            Json{{"part", part.index}, {"final", part.final}, {"attempt", attempt}, {"recovered", recovered}});
        send_to_page(Json{{"event", part.final ? "saved" : "part"}, {"id", id}, {"part", part.index}});
        // The engine takes parts again: those waiting go now.
        retry_waiting();
        break;
      } catch (const ForeignServer& e) {
        log("upload_refused", "warn", Json{{"part", part.index}, {"error", e.what()}});
        if (hooks_.engine_refused) hooks_.engine_refused();
        error = std::current_exception();
        if (hooks_.wait_for_engine) {
          // Undoes the loop's ++attempt: a third try that meets a foreign server is followed by
          // another third try. Without an engine hook the refusal counts as an ordinary failure.
          --attempt;  // not a try: the part waits for our engine
          continue;
        }
      } catch (...) {
        error = std::current_exception();
      }
      // A transfer cancelled by the destructor also arrives here as an error; leaving now keeps it
      // from being waited on or reported.
      if (stopping()) break;
      // Gone: another upload of it was taken (its file is deleted then).
      std::error_code gone;
      // Only a definite "does not exist" ends the upload; when the check itself fails, the retries
      // go on.
      if (!fs::exists(part.url, gone) && !gone) break;
      if (attempt <= 4) {
        wait(attempt * 10.0, this_round, false);
      } else {
        // Equality, not "at least", makes the report appear once; later failures just wait again.
        if (attempt == 5) {
          std::string user;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            user = user_description(e);
          } catch (...) {
            user = "unknown error";
          }
          log("upload_failed", "error", Json{{"part", part.index}, {"error", full_description(error)}});
          send_to_page(Json{{"event", "error"}, {"message", upload_failed_message(part.index, user)}});
        }
        wait(hooks_.retry_every, this_round, true);
      }
      if (stopping()) break;
    }
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    --running_;
    // A thread cannot join itself, so it leaves its id for the next upload(); the destructor joins
    // those still left.
    finished_.push_back(std::this_thread::get_id());
  }
  changed_.notify_all();
}

}  // namespace velatone::host
