/*
 * Turns a model location from the settings into the path of a ggml file on disk. locate_model
 * hands local files and folders straight back, and for the public model id it looks in a per-user
 * cache and calls fetch_model when no usable copy is there. fetch_model writes to a ".part" file
 * beside the target and renames it only after the transfer, the writing and the format check have
 * all succeeded. A Transfer object carries the output stream, the progress bar and a caught
 * exception between fetch_model and libcurl's two callbacks.
 */
#include "engine/model_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/engine.h"

namespace velatone::engine {

namespace {

const char* const FOLDER_MODEL_NAME = "ggml-large-v3-turbo.bin";
const char* const FETCH_FAILED = "Could not download the speech model";

[[noreturn]] void fail(const std::string& why) {
  throw ModelDownloadError(std::string(FETCH_FAILED) + " (" + why +
                           "). Connect to the internet and try again, or put a ggml model file in the "
                           "folder \"whisper-large-v3-turbo\" of the model folder.");
}

// The first model file of a folder: the usual name, else the first ".bin".
fs::path model_in_folder(const fs::path& folder) {
  if (fs::is_regular_file(folder / FOLDER_MODEL_NAME)) return folder / FOLDER_MODEL_NAME;
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop and so ends in the
  // error below.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".bin") found.push_back(entry.path());
  if (found.empty()) throw RecogniserError("No ggml model file (.bin) in " + folder.string());
  // Directory order is unspecified, so the smallest path is taken to make the choice repeatable:
  // of "b.bin" and "a.bin" it is "a.bin".
  return *std::min_element(found.begin(), found.end());
}

// One download's state, shared with libcurl's callbacks.
struct Transfer {
  std::ofstream out;
  const ProgressBarClass* make_bar = nullptr;
  std::unique_ptr<ProgressBar> bar;
  // Bytes already passed to the bar: libcurl reports running totals, while the bar takes
  // increments.
  curl_off_t reported = 0;
  std::exception_ptr failure;  // raised in a callback, rethrown after libcurl returns
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->out.write(data, static_cast<std::streamsize>(size * count));
  // Any count other than the one received makes libcurl stop with a write error, so a full disk
  // ends the transfer early.
  return t->out ? size * count : 0;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    // The total is 0 until the server has given a size, and the bar cannot be made without one.
    if (total <= 0 || !*t->make_bar) return 0;
    if (!t->bar) t->bar = (*t->make_bar)(static_cast<long>(total));
    // About a thousand updates for the whole file.
    if (now - t->reported >= total / 1000 + 1 || (now == total && now > t->reported)) {
      // For 1,600,000 bytes the step is 1,601; the added 1 keeps it above zero for files under
      // 1,000 bytes. The second condition sends the remainder at the end, so the increments add up
      // to the total.
      t->bar->update(static_cast<long>(now - t->reported));
      t->reported = now;
    }
    return 0;
  } catch (...) {
    // An exception must not unwind through libcurl's C frames. It is kept here, and the non-zero
    // return aborts the transfer.
    t->failure = std::current_exception();
    return 1;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

fs::path locate_model(const std::string& location, RecogniserModule& module) {
  fs::path path(location);
  if (location == WHISPER_PUBLIC_ID) {
    fs::path cached = detail::model_cache_dir() / (std::string(WHISPER_PUBLIC_ID) + ".bin");
    // A missing, short or foreign file fails the check and is fetched anew.
    if (!detail::looks_like_ggml(cached)) detail::fetch_model(detail::model_url(), cached, module.progress_bar());
    return cached;
  }
  if (fs::is_regular_file(path)) return path;
  if (fs::is_directory(path)) return model_in_folder(path);
  throw RecogniserError("No speech model at " + location);
}

namespace detail {

fs::path model_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty variable counts as unset, here and for HOME.
  if (xdg && *xdg) return fs::path(xdg) / "velatone" / "models";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".cache" / "velatone" / "models";
  fail("no cache folder: HOME is not set");
}

std::string model_url() {
  const char* url = std::getenv(WHISPER_URL_VARIABLE);
  return url && *url ? url : WHISPER_DEFAULT_URL;
}

bool looks_like_ggml(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  // The number is stored low byte first, as 6c 6d 67 67, which reads "lmgg"; a file under four
  // bytes fails the read.
  return in.read(magic, 4) && std::string(magic, 4) == "lmgg";  // 0x67676d6c, little-endian
}

void fetch_model(const std::string& url, const fs::path& dest, const ProgressBarClass& make_bar) {
  global_init();
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) fail("cannot create " + dest.parent_path().string() + ": " + ec.message());
  const fs::path part = dest.string() + ".part";

  Transfer t;
  t.make_bar = &make_bar;
  // A partial file left by an earlier run is emptied, not resumed.
  t.out.open(part, std::ios::binary | std::ios::trunc);
  if (!t.out) fail("cannot write " + part.string());

  Json fields = Json::object();
  fields["url"] = url;
  fields["path"] = dest.string();
  detail::diag("model_download", fields);

  CURL* curl = curl_easy_init();
  if (!curl) fail("libcurl could not start");
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Makes a status of 400 or more an error, so that an error page is not stored as the model.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls for a minute is given up.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // libcurl calls the progress function only when this is switched off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Has to be read before the cleanup, which frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Closing flushes the last buffered bytes; if that fails, the stream's state shows it in the
  // check further down.
  t.out.close();
  t.bar.reset();

  auto discard = [&] { fs::remove(part, ec); };
  // Tested before rc, because a callback's abort also sets rc and would hide the real exception
  // behind libcurl's general message.
  if (t.failure) {
    discard();
    std::rethrow_exception(t.failure);
  }
  if (rc != CURLE_OK) {
    discard();
    if (rc == CURLE_HTTP_RETURNED_ERROR) fail("the server answered " + std::to_string(status));
    fail(*error ? error : curl_easy_strerror(rc));
  }
  if (!t.out) {
    discard();
    fail("cannot write " + part.string());
  }
  // A server can answer with a web page and a success status, which only the content reveals.
  if (!looks_like_ggml(part)) {
    discard();
    fail("the server sent something that is not a ggml model");
  }
  // Both names are in one folder, so the rename replaces an old file in one step and readers never
  // see a half-written model.
  fs::rename(part, dest, ec);
  if (ec) {
    discard();
    fail("cannot store " + dest.string() + ": " + ec.message());
  }
}

}  // namespace detail
}  // namespace velatone::engine
