/*
 * Runs one blocking libcurl transfer per call of download_file, with a Transfer on the stack as
 * the link to the callbacks. While it runs, on_body writes the bytes and on_progress watches for
 * stalls and reports to the caller; both leave what went wrong in the Transfer and make libcurl
 * stop. Afterwards download_file looks at a callback's exception, libcurl's code, the closing of
 * the file, the caller's check and the rename, in that order, and the first failure decides the
 * message. The size and duration texts and SlowTransfer stand apart from this and keep no link to
 * a running transfer.
 */
#include "common/download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/files.h"
#include "common/rounding.h"

namespace velatone {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  // Owns the temporary's descriptor as well once fdopen has wrapped it: closing the stream closes
  // both.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out{nullptr, &std::fclose};
  bool write_failed = false;
  const DownloadOptions* options = nullptr;
  // The count last given to the caller; on_progress reports only when more than this has come.
  curl_off_t reported = 0;
  Clock::time_point reported_at = Clock::now();
  // The stall watch: fewer bytes than the stall period has seconds came
  // since `watched_at`, when `watched` bytes had arrived.
  curl_off_t watched = 0;
  Clock::time_point watched_at = Clock::now();
  curl_off_t arrived = 0;
  // Stays true once a total was seen. If it never was, download_file makes a closing report
  // itself.
  bool size_told = false;
  Clock::time_point called_at = Clock::now();  // libcurl's last call of on_progress
  int write_errno = 0;         // why the body could not be written
  std::exception_ptr failure;  // raised in a callback, rethrown after libcurl returns
};

// libcurl calls on_progress about once a second at least: a gap between
// two calls longer than this is time in which the process did not run
// (another program stopped it, or the machine slept), which the stall
// watch does not count.
constexpr auto UNRUN_GAP = std::chrono::seconds(2);

// The period is cut to whole seconds: a stall of 1500 ms reads "1 second".
std::string stall_message(curl_off_t got, std::chrono::milliseconds stall) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(stall).count();
  const std::string period = std::to_string(s) + (s == 1 ? " second" : " seconds");
  if (got == 0) return "the download stalled: nothing arrived for " + period;
  return "the download stalled: only " + size_text(got) + " arrived in " + period;
}

// Returning less than was offered makes libcurl end the transfer with CURLE_WRITE_ERROR. errno is
// cleared first, so that a 0 kept in write_errno means the reason is unknown, not left over from
// an earlier call.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  errno = 0;
  if (std::fwrite(data, 1, size * count, t->out.get()) == size * count) return size * count;
  t->write_failed = true;
  t->write_errno = errno;
  return 0;
}

// A used-up quota counts as a full disk: to the user both mean no room.
bool disk_full(int e) { return e == ENOSPC || e == EDQUOT; }

// What a file that could not be written in `folder` for `e` says.
std::string write_failure(const fs::path& folder, int e) {
  if (disk_full(e)) return "the disk is full: there is no room for it in the folder \"" + folder.string() + "\"";
  return "it could not be written in the folder \"" + folder.string() + "\"" +
         (e ? " (" + std::error_code(e, std::generic_category()).message() + ")" : "");
}

// The host of `url` and the port it names ("" for none); the whole
// address as the host when it cannot be taken apart.
struct Address {
  std::string host, port;
  std::string text() const { return port.empty() ? host : host + ":" + port; }
};
Address address_of(const std::string& url) {
  Address out{url, ""};
  CURLU* u = curl_url();
  if (!u) return out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out.host = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out.port = port;
  }
  // The strings were copied above and belong to us, not to the handle; curl_free accepts those
  // still null.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

namespace detail {

std::string failure_text(const TransferFailure& f) {
  const Address where = address_of(f.url);
  const std::string& host = where.host;
  const std::string address = where.text();
  const std::string of_total = f.told > 0 ? " of " + size_text(f.told) : "";
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the name " + host + " is not known";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the name of the proxy is not known";
    case CURLE_COULDNT_CONNECT:
      return "could not connect to " + address;
    case CURLE_OPERATION_TIMEDOUT:
      // The same timeout code covers two cases: a server never reached, and one that went silent
      // after the connection was made.
      return f.connected ? address + " stopped answering" : "could not connect to " + address + ": it did not answer";
    case CURLE_SSL_CONNECT_ERROR:
      return "a secure connection to " + address + " could not be made";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "the server's certificate could not be verified (" + host + ")";
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return "this computer's list of trusted certificates could not be read";
    case CURLE_HTTP_RETURNED_ERROR:
      return "the server answered with status " + std::to_string(f.status);
    case CURLE_TOO_MANY_REDIRECTS:
      return "the server sent the download on to other addresses too many times";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the address \"" + f.url + "\" is not an http or https address";
    case CURLE_URL_MALFORMAT:
      return "the address \"" + f.url + "\" is not a valid web address";
    case CURLE_WEIRD_SERVER_REPLY:
      return address + " answered with something that is not a web reply";
    case CURLE_GOT_NOTHING:
      return address + " closed the connection without answering";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      // These codes all mean a broken connection, so the byte count picks the wording: with 12 MB
      // of 1624 MB it names both, and with no size told it leaves out the second.
      if (f.arrived > 0) return "the connection was cut after " + size_text(f.arrived) + of_total;
      return "the connection to " + address + " was cut before anything arrived";
    case CURLE_WRITE_ERROR:
      return write_failure(f.folder, f.write_errno);
    case CURLE_OUT_OF_MEMORY:
      return "the computer ran out of memory";
    // Only the number is shown here; libcurl's own words travel in DownloadError's detail.
    default:
      return "the transfer failed (error " + std::to_string(f.code) + ")";
  }
}

}  // namespace detail

namespace {

// An exception must not pass through libcurl's C code, so whatever is thrown here, by the stall
// rule or by the caller's function, is kept in `failure`, and the 1 returned makes libcurl abort.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    // libcurl calls at least once a second, bytes or not. The watch starts
    // again once a byte for every second of the stall period has come.
    const auto at = Clock::now();
    // Moving the start of the watch by the whole gap cancels it: after 10 seconds asleep, the time
    // since watched_at is what it was before.
    if (const auto gap = at - t->called_at; gap > UNRUN_GAP) t->watched_at += gap;
    t->called_at = at;
    t->arrived = now;
    t->size_told = t->size_told || total > 0;
    const curl_off_t got = now - t->watched;
    const auto period = std::chrono::duration_cast<std::chrono::seconds>(t->options->stall).count();
    // With a period of 60 seconds, 60 bytes restart the watch. The test for more than 0 matters
    // when the period is under a second: it is cut to 0, and no bytes at all would pass.
    if (got > 0 && got >= period) {
      t->watched = now;
      t->watched_at = at;
    } else if (at - t->watched_at >= t->options->stall) {
      throw DownloadError(stall_message(got, t->options->stall));
    }
    // Comes after the stall rule, which must work without a caller's function too.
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

// Once per process, also when several threads start downloads together.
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
    if (disk_full(e.code().value())) throw DownloadError(write_failure(dest.parent_path(), e.code().value()), e.what());
    throw DownloadError(e.what());
  }
  const fs::path part = tmp.path;

  Transfer t;
  t.options = &options;
  t.out.reset(fdopen(tmp.fd, "wb"));
  if (!t.out) {
    // Saved before close and remove can change it. A failed fdopen leaves the descriptor with us,
    // so it is closed by hand.
    const int e = errno;
    close(tmp.fd);
    fs::remove(part, ec);
    throw DownloadError(write_failure(dest.parent_path(), e));
  }

  // An error of the removal goes to `ec` and is not reported, so the message stays about the
  // failure that led here.
  auto discard = [&] { fs::remove(part, ec); };
  CURL* curl = curl_easy_init();
  if (!curl) {
    discard();
    throw DownloadError("libcurl could not start");
  }
  // Starts empty, so that its first character tells later whether libcurl wrote a message. It must
  // outlive the handle.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set for redirects too, so that a server cannot send the transfer on to another scheme such as
  // file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or more ends the transfer as an error; otherwise the server's error page would
  // be stored as the file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Limits only the connecting. No limit is set on the whole transfer, since a large file may
  // rightly take hours: the stall rule ends a dead one.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which does not go well with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default, and without them the stall rule would never run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The address last asked: a redirect's target, whether followed or refused.
  const char* last = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
  // Copied, because the string belongs to the handle and goes with curl_easy_cleanup.
  std::string asked = last ? last : url;
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    const char* next = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) asked = next;
  }
  curl_off_t connect_time = 0, arrived = 0, told = -1;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &arrived);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &told);
  curl_easy_cleanup(curl);
  errno = 0;
  // fclose writes out what is still buffered, so a full disk may show only here. release() keeps
  // the deleter from closing the stream a second time, and an earlier write error keeps its own
  // errno.
  if (std::fclose(t.out.release()) != 0 && !t.write_failed) {
    t.write_failed = true;
    t.write_errno = errno;
  }

  // Must come before the check of `rc`, which after an abort says only that a callback stopped the
  // transfer.
  if (t.failure) {
    discard();
    std::rethrow_exception(t.failure);
  }
  if (rc != CURLE_OK) {
    discard();
    const detail::TransferFailure failure{.code = static_cast<int>(rc),
                                          .url = asked,
                                          .status = status,
                                          .connected = connect_time > 0,
                                          .arrived = arrived,
                                          .told = std::max<curl_off_t>(told, 0),
                                          .write_errno = t.write_errno,
                                          .folder = dest.parent_path()};
    throw DownloadError(detail::failure_text(failure), *error ? error : curl_easy_strerror(rc));
  }
  // Reached only when closing failed: a failed write in on_body has already ended in
  // CURLE_WRITE_ERROR above.
  if (t.write_failed) {
    discard();
    throw DownloadError(write_failure(dest.parent_path(), t.write_errno));
  }
  // A size the server never told is known now: what arrived.
  if (options.on_progress && !t.size_told && t.arrived > 0) {
    try {
      // libcurl has returned, so an exception may now pass straight on, once the temporary is
      // gone.
      options.on_progress(t.arrived, t.arrived);
    } catch (...) {
      discard();
      throw;
    }
  }
  // The stream is closed by now, so the check reads the complete file by its path.
  if (options.accept && !options.accept(part)) {
    discard();
    throw DownloadError(options.refused);
  }
  // Both names are in one folder, so the rename replaces an existing `dest` in one step: a reader
  // finds the old file or the new one, never a part.
  fs::rename(part, dest, ec);
  if (ec) {
    discard();
    if (disk_full(ec.value())) throw DownloadError(write_failure(dest.parent_path(), ec.value()));
    throw DownloadError("cannot store " + dest.string() + ": " + ec.message());
  }
}

std::string size_text(long long bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const auto kb = static_cast<long long>(round_whole(static_cast<double>(bytes) / 1e3));
  // Tested after rounding: 999,700 bytes round to 1000 kB and so go on to "1 MB".
  if (kb < 1000) return std::to_string(kb) + " kB";
  return std::to_string(static_cast<long long>(round_whole(static_cast<double>(bytes) / 1e6))) + " MB";
}

std::string long_duration_text(double seconds) {
  struct Unit {
    double seconds;
    const char* one;
    const char* many;
  };
  // Each unit from two of it on: "about 36 hours", not "about 2 days".
  static const Unit units[] = {{365.25 * 86400, "year", "years"}, {86400, "day", "days"}, {3600, "hour", "hours"}};
  // 100,000 seconds are 1.2 days, which round to 1 and are passed over, then 27.8 hours, which
  // give "about 28 hours".
  for (const Unit& u : units)
    if (const double n = round_whole(seconds / u.seconds); n >= 2)
      return "about " + std::to_string(static_cast<long long>(n)) + " " + u.many;
  // At least one, so that 10 seconds do not read "about 0 minutes".
  const auto minutes = std::max(1LL, static_cast<long long>(round_whole(seconds / 60)));
  return "about " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// Each measured period begins where the last one ended, so an early burst does not hide a later
// slow pace. Reports that come before the period is over change nothing.
std::optional<SlowTransfer::Verdict> SlowTransfer::add(long long done, long long total, Clock::time_point at) {
  if (!started_) {
    started_ = true;
    from_ = done;
    since_ = at;
    return std::nullopt;
  }
  const double span = std::chrono::duration<double>(at - since_).count();
  if (span < static_cast<double>(period_.count())) return std::nullopt;
  const double rate = static_cast<double>(done - from_) / span;
  from_ = done;
  since_ = at;
  // Checked after the new period was started, so a period without a verdict is not counted into
  // the next. A pace of 0 would also divide by zero below.
  if (total <= 0 || rate <= 0) return std::nullopt;
  // 600,000 bytes in 60 seconds are 10,000 a second; 1,624,000,000 still to come then take 162,400
  // seconds, over the default limit of 86,400. More bytes than the total count as nothing left.
  const double left = static_cast<double>(std::max(0LL, total - done)) / rate;
  if (left <= static_cast<double>(limit_.count())) return std::nullopt;
  return Verdict{rate, left};
}

// A variable set to an empty text counts as not set. The folder is only named here, not created.
fs::path model_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "velatone" / "models";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".cache" / "velatone" / "models";
  throw DownloadError("no cache folder: HOME is not set");
}

}  // namespace velatone
