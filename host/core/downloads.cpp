/*
 * Carries an exported document from the response header to its final file, and words what is shown
 * or logged when that fails. A download is written to a temporary file beside its destination,
 * then either finish_download() renames it into place or abandon_download() deletes it. The user's
 * umask must be remembered before finish_download() relies on its default mask, or new documents
 * come out private.
 */
#include "core/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/json.h"

namespace velatone::host {

namespace fs = std::filesystem;

// Searching backwards from position 0 can match only at the start: "attachment; filename=a.txt"
// passes, "inline; attachment" does not, and a missing header answers false.
bool is_attachment(const std::optional<std::string>& value) {
  return value && value->rfind("attachment", 0) == 0;
}

std::string export_folder(const std::string& last, const std::string& downloads, const std::string& home) {
  auto is_folder = [](const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
  };
  // An empty `home` gives an empty candidate, which is_folder() rejects; joined with "Downloads"
  // it would become a path relative to the working directory.
  for (const fs::path& candidate : {fs::path(last), fs::path(downloads), home.empty() ? fs::path() : fs::path(home) / "Downloads"})
    if (is_folder(candidate)) return candidate.string();
  return home;
}

fs::path download_temp_file(const fs::path& destination) {
  std::string tmpl = (destination.parent_path() / ".velatone-download-XXXXXX").string();
  // mkostemp() replaces the X's in place, so afterwards `tmpl` holds the real name. The file stays
  // when the descriptor is closed, which keeps the name taken.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), destination.parent_path().string());
  close(fd);
  return fs::path(tmpl);
}

namespace {
std::atomic<int> kept_umask{-1};
}  // namespace

void remember_user_umask(mode_t mask) {
  int none = -1;
  // The exchange succeeds only while the value is still -1, so a later call cannot overwrite the
  // first mask.
  kept_umask.compare_exchange_strong(none, static_cast<int>(mask & 0777));
}

mode_t user_umask() {
  const int mask = kept_umask.load();
  return mask < 0 ? 077 : static_cast<mode_t>(mask);
}

void finish_download(const fs::path& temp, const fs::path& destination, mode_t mask) {
  struct stat st {};
  // With mask 022 a new document gets 0666 & ~022 = 0644; replacing a regular file of mode 0600
  // keeps 0600.
  const mode_t mode = stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 0777 : 0666 & ~mask;
  // Should this fail, the document stays private: nothing is lost.
  chmod(temp.c_str(), mode);
  std::error_code ec;
  fs::rename(temp, destination, ec);
  if (!ec) return;
  std::error_code ignored;
  fs::remove(temp, ignored);
  throw std::system_error(ec, destination.string());
}

void abandon_download(const fs::path& temp) {
  std::error_code ec;
  fs::remove(temp, ec);
}

std::string save_failure_description(const std::string& step, const std::error_code& code) {
  const char* name = code.category() == std::generic_category() || code.category() == std::system_category()
                         ? strerrorname_np(code.value())
                         : nullptr;
  // An error number without a name is given as its category and value.
  return step + ": " + (name ? std::string(name) : code.category().name() + std::string(" error ") + std::to_string(code.value()));
}

std::string write_failure_reason(const std::error_code& code) {
  const bool system = code.category() == std::generic_category() || code.category() == std::system_category();
  if (system && (code.value() == ENOSPC || code.value() == EDQUOT)) return kDiskFull;
  return code.message();
}

std::string download_write_failure_reason(const std::string& message) {
  // Only the text is available here, so it is searched for strerror()'s wording of both errors.
  for (int full : {ENOSPC, EDQUOT})
    if (message.find(std::strerror(full)) != std::string::npos) return kDiskFull;
  const size_t cut = message.rfind(": ");
  return cut == std::string::npos ? message : message.substr(cut + 2);
}

std::string export_failure_message(const std::string& reason, const fs::path& folder) {
  std::string out = folder.empty() ? "Could not export: " : "Could not export to the folder \"" + folder.string() + "\": ";
  out += reason;
  // An empty reason counts as one without a closing mark, so a full stop is still added.
  char last = reason.empty() ? ' ' : reason.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  if (!folder.empty())
    out += reason == kDiskFull ? " Free up space on that disk, or choose another place to save it."
                               : " Choose another place to save it.";
  return out;
}

std::string refused_export_reason(int status, const std::string& body) {
  try {
    Json reply = parse_json(body);
    auto error = reply.find("error");
    if (reply.is_object() && error != reply.end() && error->is_string() && !error->get<std::string>().empty())
      return error->get<std::string>();
  } catch (...) {
  }
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "the engine answered with status " + std::to_string(status);
  }
}

}  // namespace velatone::host
