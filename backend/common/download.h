// Fetching a file over HTTP(S) into place: the body goes to a private
// temporary made beside the destination (create_temporary), which is renamed
// over it only when the whole body arrived and passed the caller's check.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace velatone {

// A fetch failed; the message says why, in a few words for the user.
// `detail` holds the transfer library's own words, for the activity log
// only ("" when it said nothing).
class DownloadError : public std::runtime_error {
 public:
  explicit DownloadError(const std::string& message, std::string detail = "")
      : std::runtime_error(message), detail(std::move(detail)) {}
  std::string detail;
};

// How long a transfer may go with less than a byte a second before it is
// given up.
inline constexpr long STALL_SECONDS = 60;

struct DownloadOptions {
  // Called with the bytes received so far and the total (0 while the server
  // has not said it): about a thousand times over a file of known size, at
  // its end (with what arrived as the total when none was told), and at
  // least once a second while bytes arrive however slowly, so a caller can
  // tell a slow transfer from a stalled one. What it throws ends the fetch
  // and is raised again by download_file.
  std::function<void(long long done, long long total)> on_progress;
  // The stall rule's period (STALL_SECONDS; shorter in tests).
  std::chrono::milliseconds stall = std::chrono::seconds(STALL_SECONDS);
  // Checks the complete file before it is put in place; false refuses it
  // with `refused` as the reason.
  std::function<bool(const std::filesystem::path&)> accept;
  std::string refused = "the server sent something unexpected";
};

// Fetches `url` (http or https only, redirects followed, TLS verified) into
// `dest` through a temporary beside it, creating dest's folder (and missing
// parents) private. A transfer that stalls (less than a byte a second for
// the stall period) is given up, saying how many bytes came in it
// ("the download stalled: only 6 bytes arrived in 60 seconds", or
// "nothing arrived for 60 seconds"); time in which this process did not run
// (stopped by another program) does not count. Throws DownloadError, whose
// message says what failed in a phrase of our own: "could not connect to
// HOST:PORT", "the name HOST is not known", "the connection was cut after
// 12 MB of 1624 MB", "the server's certificate could not be verified
// (HOST)", "the server answered with status 404", "the disk is full …";
// `dest` is never left half written.
void download_file(const std::string& url, const std::filesystem::path& dest,
                   const DownloadOptions& options = {});

// A size as the program shows it: whole bytes under a kilobyte, whole kB
// under a megabyte, else whole MB ("1 byte", "20 kB", "1624 MB").
std::string size_text(long long bytes);

// A long time in the largest unit that fits, rounded: "about 5 minutes",
// "about 30 hours", "about 12 days", "about 17 years".
std::string long_duration_text(double seconds);

// Tells a transfer too slow to end within `limit`: fed what arrived of the
// total as it comes, it measures the pace over each `period` (the first
// from the first report) and gives the pace found (bytes a second) and the
// time the rest would take at it, when that exceeds the limit. A size not
// known gives no verdict.
class SlowTransfer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Verdict {
    double rate;          // bytes a second over the last period
    double seconds_left;  // for the rest at that pace
  };
  explicit SlowTransfer(std::chrono::seconds limit = std::chrono::hours(24),
                        std::chrono::seconds period = std::chrono::seconds(60))
      : limit_(limit), period_(period) {}
  std::optional<Verdict> add(long long done, long long total, Clock::time_point at);

 private:
  std::chrono::seconds limit_, period_;
  bool started_ = false;
  long long from_ = 0;
  Clock::time_point since_;
};

// The folder that fetched models are kept in, as the environment names it
// (links not resolved): $XDG_CACHE_HOME, else $HOME/.cache, joined with
// "velatone/models". Throws DownloadError when neither variable is set.
std::filesystem::path model_cache_dir();

namespace detail {

// What is known of a transfer that failed, for its message.
struct TransferFailure {
  int code = 0;            // libcurl's CURLcode
  std::string url;         // the address last asked (a redirect's target)
  long status = 0;         // the server's HTTP status
  bool connected = false;  // a connection had been made
  long long arrived = 0;   // bytes of the body that came
  long long told = 0;      // the size the server announced (0: none)
  int write_errno = 0;     // why the body could not be written (0: unknown)
  std::filesystem::path folder;  // where it was being written
};

// The failure in the program's words, as download_file's DownloadError
// gives it.
std::string failure_text(const TransferFailure& f);

}  // namespace detail
}  // namespace velatone
