/*
 * Reads the host's log back as parsed lines for tests, flushing the queued writes first so that
 * the file is complete.
 */
#include "fake/fake_recording.h"

#include "common/files.h"
#include "core/native_log.h"

namespace velatone::host {

std::vector<Json> native_log_lines(const std::filesystem::path& logs) {
  NativeLog::flush();
  std::vector<Json> out;
  std::string text;
  try {
    text = read_file(logs / "native.log");
  } catch (const std::exception&) {
    return out;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without its newline still counts.
    if (end == std::string::npos) end = text.size();
    out.push_back(parse_json(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

}  // namespace velatone::host
