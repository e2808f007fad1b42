#include "engine/store/audio_import.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/sessions.h"

namespace velatone::engine {

namespace {

constexpr size_t STDERR_CHARS = 500;

// The last STDERR_CHARS characters of a converter's error output, with
// undecodable bytes replaced.
std::string stderr_tail(const std::string& raw) {
  std::string text = text::to_utf8(text::to_u32(raw));
  size_t n = text::length(text);
  return n > STDERR_CHARS ? text::substr(text, n - STDERR_CHARS) : text;
}

}  // namespace

namespace detail {

std::string extension_of(const fs::path& source) {
  std::string name = source.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return text::lower(name.substr(dot));
}

}  // namespace detail

std::string import_audio(const fs::path& source, const std::optional<std::string>& title) {
  const std::string sid = new_session(title).at("id").get<std::string>();
  const fs::path dir = session_dir(sid);
  const fs::path target = fs::absolute(dir / "audio.wav");
  // An absolute path never reads as a converter option.
  const std::string src = fs::absolute(source).string();
  const std::string rate = std::to_string(SR);
  // The converter writes into a private file made here alone, which takes
  // the final name once complete: never through a link, never readable by
  // others, whatever the umask.
  Temporary tmp = create_temporary(target);
  close(tmp.fd);
  const std::string out = tmp.path.string();

  // The converters, tried in order; on Linux ffmpeg is the one there is.
  // Past 4 GB of audio (about 37 hours) a plain WAV header cannot hold the
  // size: ffmpeg then writes RF64, which the reader takes as well.
  const std::vector<std::vector<std::string>> commands = {
      {"ffmpeg", "-y", "-i", src, "-ar", rate, "-ac", "1", "-rf64", "auto", "-f", "wav", out}};

  const std::string ext = detail::extension_of(source);
  std::error_code ec;
  auto size = fs::file_size(source, ec);
  const Json bytes = ec ? Json() : Json(size);

  bool disk_full = false;  // a converter said so
  for (const auto& argv : commands) {
    const std::string& tool = argv[0];
    Json code;
    std::string err;
    try {
      ProcessResult r = run_process(argv);
      if (r.status == 0 && fs::file_size(out, ec) > 0 && !ec) {
        fs::rename(out, target);
        // Answered only once the audio is on the disk for good.
        sync_to_disk(target);
        sync_to_disk(dir);
        detail::diag("import", {{"sid", sid}, {"ext", ext}, {"bytes", bytes}, {"tool", tool}});
        process_async(sid);
        return sid;
      }
      code = r.status;
      err = r.err;
      disk_full = disk_full || err.find(std::strerror(ENOSPC)) != std::string::npos ||
                  err.find(std::strerror(EDQUOT)) != std::string::npos;
    } catch (const ProcessStartError& e) {
      err = e.what();  // not installed: counts as this converter failing
    }
    detail::diag("import_convert_failed", {{"level", "warn"},
                                           {"ext", ext},
                                           {"bytes", bytes},
                                           {"tool", tool},
                                           {"code", code},
                                           {"stderr", stderr_tail(err)}});
  }
  detail::diag("import_failed", {{"level", "error"}, {"ext", ext}, {"bytes", bytes}});
  remove_tree(dir);
  // The file may be fine: the disk it was to be converted onto was full.
  if (disk_full) throw std::system_error(ENOSPC, std::generic_category(), "cannot convert into " + dir.string());
  throw UnreadableAudio();
}

}  // namespace velatone::engine
