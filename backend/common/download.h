// Fetching a file over HTTP(S) into place: the body goes to a private
// temporary made beside the destination (create_temporary), which is renamed
// over it only when the whole body arrived and passed the caller's check.
#pragma once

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

struct DownloadOptions {
  // Called with the bytes received so far and the total, once the total is
  // known, about a thousand times over the whole file and at its end. What it
  // throws ends the fetch and is raised again by download_file.
  std::function<void(long long done, long long total)> on_progress;
  // Checks the complete file before it is put in place; false refuses it
  // with `refused` as the reason.
  std::function<bool(const std::filesystem::path&)> accept;
  std::string refused = "the server sent something unexpected";
};

// Fetches `url` (http or https only, redirects followed, TLS verified) into
// `dest` through a temporary beside it, creating dest's folder (and missing
// parents) private. A transfer that
// stalls for a minute is given up. Throws DownloadError; `dest` is never
// left half written.
void download_file(const std::string& url, const std::filesystem::path& dest,
                   const DownloadOptions& options = {});

// The folder that fetched models are kept in, as the environment names it
// (links not resolved): $XDG_CACHE_HOME, else $HOME/.cache, joined with
// "velatone/models". Throws DownloadError when neither variable is set.
std::filesystem::path model_cache_dir();

}  // namespace velatone
