/*
 * Turns events into JSON lines and appends them to a log file from one background thread. write()
 * formats on the caller's thread and queues the text; writer_loop() takes lines from the front and
 * hands each to append(), which rotates and writes. One Writer holds the queue, folder, home and
 * counters, guarded by its mutex. flush() compares the two counters and returns at once if start()
 * has not run.
 */
#include "core/native_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/files.h"

namespace velatone::host {

namespace fs = std::filesystem;

namespace {

struct Writer {
  std::mutex mutex;
  std::condition_variable wake, done;
  std::deque<std::string> lines;
  fs::path folder;
  std::string home;
  bool running = false;
  unsigned long queued = 0, written = 0;
};

Writer& writer() {
  static Writer* w = new Writer;  // lives until the process ends; the thread may outlast main
  return *w;
}

void writer_loop() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  for (;;) {
    // The condition is tested before sleeping, so lines queued before the thread existed are found
    // although their wake-up reached nobody.
    w.wake.wait(lock, [&] { return !w.lines.empty(); });
    std::string line = std::move(w.lines.front());
    w.lines.pop_front();
    fs::path folder = w.folder;
    // Disk work runs unlocked, so write() never waits for it; the folder was copied above because
    // start() may change it meanwhile.
    lock.unlock();
    try {
      NativeLog::append(folder, line);
    } catch (...) {
    }
    lock.lock();
    // Counts the line even if appending failed; otherwise flush() would wait for it forever.
    ++w.written;
    w.done.notify_all();
  }
}

// Replaces every occurrence of the home folder by "~"; an empty home or "/"
// would replace nothing useful or every slash, so they are left alone.
std::string replace_home(const std::string& text, const std::string& home) {
  if (home.empty() || home == "/") return text;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(home, pos)) != std::string::npos; pos = at + home.size()) {
    out.append(text, pos, at - pos);
    out += '~';
  }
  out.append(text, pos);
  return out;
}

}  // namespace

void NativeLog::start(const fs::path& logs_folder, const std::string& home) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  w.folder = logs_folder;
  std::string trimmed = home;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  w.home = trimmed;
  if (!w.running) {
    w.running = true;
    std::thread(writer_loop).detach();
  }
}

std::optional<std::string> NativeLog::format(std::string_view ev, std::string_view level, const Json& fields,
                                             const std::string& time, const std::string& home) {
  try {
    Json record = Json::object();
    record["t"] = time;
    record["lvl"] = std::string(level);
    record["src"] = "native";
    record["ev"] = std::string(ev);
    if (fields.is_object()) {
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& key = it.key();
        // These four are set above; copying them from the caller would overwrite the record's own
        // values.
        if (key == "t" || key == "lvl" || key == "src" || key == "ev") continue;
        record[key] = it.value();
      }
    }
    std::string text = record.dump();
    // The serialiser writes a path's slashes as they are, so the home folder
    // appears in its JSON-escaped form.
    std::string escaped = Json(home).dump();
    // Strips the quotes dump() puts around the string: the 7 characters "/a/b" with quotes removed
    // leave the bare path to search for.
    escaped = escaped.substr(1, escaped.size() - 2);
    return replace_home(text, escaped) + "\n";
  } catch (...) {
    return std::nullopt;
  }
}

void NativeLog::write(std::string_view ev, std::string_view level, const Json& fields) {
  try {
    Writer& w = writer();
    std::string home;
    {
      // Home is copied under a short lock so that serialising happens outside it.
      std::lock_guard lock(w.mutex);
      home = w.home;
    }
    auto line = format(ev, level, fields, iso_millis(local_time(std::chrono::system_clock::now())), home);
    if (!line) return;
    std::lock_guard lock(w.mutex);
    w.lines.push_back(std::move(*line));
    ++w.queued;
    w.wake.notify_one();
  } catch (...) {
  }
}

void NativeLog::flush() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  if (!w.running) return;
  // Fixes the goal now: with 5 queued and 3 written it waits for 5, and lines queued later do not
  // prolong the wait.
  unsigned long target = w.queued;
  w.done.wait(lock, [&] { return w.written >= target; });
}

void NativeLog::append(const fs::path& logs_folder, const std::string& line) {
  try {
    make_private_folder(logs_folder);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::path current = logs_folder / "native.log";
  std::uintmax_t size = fs::file_size(current, ec);
  // A missing file sets ec and skips rotation. The size is taken before appending, so one line may
  // carry the file past the limit and the next one rotates it.
  if (!ec && size > kRotateAbove) {
    fs::path backup = logs_folder / "native.log.1";
    fs::remove(backup, ec);
    fs::rename(current, backup, ec);
  }
  // O_NOFOLLOW makes open() fail when native.log is a symbolic link; the line is then dropped.
  int fd = open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  // write() may take only part of the line, so the rest is retried from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace velatone::host
