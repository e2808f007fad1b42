#include "common/download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/files.h"

namespace velatone {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out{nullptr, &std::fclose};
  bool write_failed = false;
  const DownloadOptions* options = nullptr;
  curl_off_t reported = 0;
  Clock::time_point reported_at = Clock::now();
  // The stall watch: fewer bytes than the stall period has seconds came
  // since `watched_at`, when `watched` bytes had arrived.
  curl_off_t watched = 0;
  Clock::time_point watched_at = Clock::now();
  curl_off_t arrived = 0;
  bool size_told = false;
  std::exception_ptr failure;  // raised in a callback, rethrown after libcurl returns
};

std::string stall_message(curl_off_t got, std::chrono::milliseconds stall) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(stall).count();
  const std::string period = std::to_string(s) + (s == 1 ? " second" : " seconds");
  if (got == 0) return "the download stalled: nothing arrived for " + period;
  return "the download stalled: only " + std::to_string(got) + (got == 1 ? " byte" : " bytes") + " arrived in " +
         period;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (std::fwrite(data, 1, size * count, t->out.get()) == size * count) return size * count;
  t->write_failed = true;
  return 0;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    // libcurl calls at least once a second, bytes or not. The watch starts
    // again once a byte for every second of the stall period has come.
    const auto at = Clock::now();
    t->arrived = now;
    t->size_told = t->size_told || total > 0;
    const curl_off_t got = now - t->watched;
    const auto period = std::chrono::duration_cast<std::chrono::seconds>(t->options->stall).count();
    if (got > 0 && got >= period) {
      t->watched = now;
      t->watched_at = at;
    } else if (at - t->watched_at >= t->options->stall) {
      throw DownloadError(stall_message(got, t->options->stall));
    }
    if (!t->options->on_progress || now <= t->reported) return 0;
    // About a thousand updates for the whole file, and one a second at
    // least while anything arrives.
    const bool step = total > 0 && (now - t->reported >= total / 1000 + 1 || now == total);
    if (step || at - t->reported_at >= std::chrono::seconds(1)) {
      t->options->on_progress(now, std::max<curl_off_t>(total, 0));
      t->reported = now;
      t->reported_at = at;
    }
    return 0;
  } catch (...) {
    t->failure = std::current_exception();
    return 1;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void download_file(const std::string& url, const fs::path& dest, const DownloadOptions& options) {
  global_init();
  std::error_code ec;
  Temporary tmp;
  try {
    create_folder(dest.parent_path());
    tmp = create_temporary(dest);
  } catch (const std::system_error& e) {
    throw DownloadError(e.what());
  }
  const fs::path part = tmp.path;

  Transfer t;
  t.options = &options;
  t.out.reset(fdopen(tmp.fd, "wb"));
  if (!t.out) {
    close(tmp.fd);
    fs::remove(part, ec);
    throw DownloadError("cannot write " + part.string());
  }

  auto discard = [&] { fs::remove(part, ec); };
  CURL* curl = curl_easy_init();
  if (!curl) {
    discard();
    throw DownloadError("libcurl could not start");
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (std::fclose(t.out.release()) != 0) t.write_failed = true;

  if (t.failure) {
    discard();
    std::rethrow_exception(t.failure);
  }
  if (rc != CURLE_OK) {
    discard();
    if (rc == CURLE_HTTP_RETURNED_ERROR) throw DownloadError("the server answered " + std::to_string(status));
    throw DownloadError(*error ? error : curl_easy_strerror(rc));
  }
  if (t.write_failed) {
    discard();
    throw DownloadError("cannot write " + part.string());
  }
  // A size the server never told is known now: what arrived.
  if (options.on_progress && !t.size_told && t.arrived > 0) {
    try {
      options.on_progress(t.arrived, t.arrived);
    } catch (...) {
      discard();
      throw;
    }
  }
  if (options.accept && !options.accept(part)) {
    discard();
    throw DownloadError(options.refused);
  }
  fs::rename(part, dest, ec);
  if (ec) {
    discard();
    throw DownloadError("cannot store " + dest.string() + ": " + ec.message());
  }
}

fs::path model_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "velatone" / "models";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".cache" / "velatone" / "models";
  throw DownloadError("no cache folder: HOME is not set");
}

}  // namespace velatone
