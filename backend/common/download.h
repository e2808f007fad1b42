// Fetching a file over HTTP(S) into place: the body goes to a private
// temporary made beside the destination (create_temporary), which is renamed
// over it only when the whole body arrived and passed the caller's check.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace velatone {

// A fetch failed; the message says why, in a few words for the user.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
// "nothing arrived for 60 seconds"). Throws DownloadError; `dest` is never
// left half written.
void download_file(const std::string& url, const std::filesystem::path& dest,
                   const DownloadOptions& options = {});

// The folder that fetched models are kept in, as the environment names it
// (links not resolved): $XDG_CACHE_HOME, else $HOME/.cache, joined with
// "velatone/models". Throws DownloadError when neither variable is set.
std::filesystem::path model_cache_dir();

}  // namespace velatone
