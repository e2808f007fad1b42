#include "core/downloads.h"

#include <unistd.h>

namespace velatone::host {

namespace fs = std::filesystem;

bool is_attachment(const std::optional<std::string>& value) {
  return value && value->rfind("attachment", 0) == 0;
}

std::optional<fs::path> download_temp_file(const fs::path& destination) {
  std::string tmpl =
      (destination.parent_path() / ("." + destination.filename().string() + ".download-XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return std::nullopt;
  close(fd);
  return fs::path(tmpl);
}

bool finish_download(const fs::path& temp, const fs::path& destination) {
  std::error_code ec;
  fs::rename(temp, destination, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

void abandon_download(const fs::path& temp) {
  std::error_code ec;
  fs::remove(temp, ec);
}

}  // namespace velatone::host
