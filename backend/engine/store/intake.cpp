#include "engine/store/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/sessions.h"
#include "engine/store/state.h"

namespace velatone::engine {

namespace {

constexpr size_t CHUNK = 1 << 20;  // bytes read from the body at a time

// The local time of an instant; refuses what no calendar date can hold.
LocalTime checked_local_time(double epoch) {
  // Years 1 to 9999.
  if (!std::isfinite(epoch) || epoch < -62135596800.0 || epoch > 253402300799.0)
    throw std::invalid_argument("not a valid point in time: " + format_real(epoch));
  return local_time_from_epoch(epoch);
}

// A stored part's number for ordering; missing or not a number counts as 0.
double part_number(const Json& summary) {
  const Json& p = summary.at("part");
  return p.is_number() ? p.get<double>() : 0.0;
}

// No value, or an empty or zero one.
bool blank(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// The body goes to a file beside the target and takes its name only when it
// is complete.
size_t copy_body(ByteStream& body, const fs::path& target) {
  Temporary tmp = create_temporary(target);
  auto failed = [&](const char* what, const fs::path& named) {
    return std::system_error(errno, std::generic_category(), what + (" " + named.string()));
  };
  std::unique_ptr<char[]> buffer(new char[CHUNK]);
  size_t total = 0;
  try {
    for (;;) {
      size_t n = body.read(buffer.get(), CHUNK);
      if (n == 0) break;
      for (size_t done = 0; done < n;) {
        ssize_t w = write(tmp.fd, buffer.get() + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw failed("cannot write", tmp.path);
        }
        done += w;
      }
      total += n;
    }
    // The sender deletes its copy once answered: the part must be on the disk.
    if (fsync(tmp.fd) != 0) throw failed("cannot write", tmp.path);
    int closed = close(tmp.fd);
    tmp.fd = -1;
    if (closed != 0) throw failed("cannot write", tmp.path);
    if (rename(tmp.path.c_str(), target.c_str()) != 0) throw failed("cannot replace", target);
  } catch (...) {
    if (tmp.fd >= 0) close(tmp.fd);
    unlink(tmp.path.c_str());
    throw;
  }
  sync_to_disk(target.parent_path());
  return total;
}

}  // namespace

namespace detail {

std::string clock(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9e15)
    throw std::invalid_argument("not a position in seconds: " + format_real(seconds));
  long long whole = static_cast<long long>(std::trunc(seconds));
  auto floor_div = [](long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  long long hours = floor_div(whole, 3600);
  long long rest = whole - hours * 3600;  // 0..3599
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", hours, rest / 60, rest % 60);
  return buf;
}

std::string part_title(double start, const PartUpload& info) {
  std::string title = default_title(checked_local_time(start));
  if (!(info.part == 1 && info.final))
    title += " \u00b7 part " + std::to_string(info.part) + " (from " + clock(info.offset) + ")";
  if (info.recovered) title += " \u00b7 recovered";
  return title;
}

}  // namespace detail

std::string import_recording(ByteStream& body, const PartUpload& info) {
  const bool grouped = info.group && !info.group->empty();
  const std::pair<std::string, long long> key{grouped ? *info.group : "", info.part};
  State& s = state();
  std::string sid;
  {
    std::unique_lock lock(s.upload_lock);
    // A copy of the same part in progress decides whether this one is needed:
    // wait for it (the lock is free meanwhile) and look again.
    if (grouped) s.copy_ended.wait(lock, [&] { return !s.copying.contains(key); });
    Json sessions = grouped ? list_sessions() : Json::array();
    std::vector<const Json*> same_recording;
    for (const Json& summary : sessions)
      if (summary.at("group") == *info.group) same_recording.push_back(&summary);

    for (auto it = same_recording.begin(); it != same_recording.end();) {
      const Json& summary = **it;
      if (summary.at("part") != info.part) {
        ++it;
        continue;
      }
      const std::string stored = summary.at("id").get<std::string>();
      if (fs::exists(session_dir(stored) / "audio.wav")) return stored;
      // A copy cut off by an earlier process: its record goes, this upload
      // stores the part.
      std::error_code ec;
      fs::remove_all(session_dir(stored), ec);
      detail::diag("recording_incomplete_removed", {{"sid", stored}, {"group", *info.group}, {"part", info.part}});
      it = same_recording.erase(it);
    }

    if (!std::isfinite(info.offset)) throw std::invalid_argument("offset is not a finite number");
    const double start = info.started && *info.started != 0 ? *info.started : epoch_seconds();
    const std::string title = detail::part_title(start, info);
    const LocalTime created = checked_local_time(start + info.offset);

    Json extra = Json::object();
    if (grouped) {
      extra["group"] = *info.group;
      extra["part"] = info.part;
      extra["offset"] = info.offset;
    }
    std::stable_sort(same_recording.begin(), same_recording.end(),
                     [](const Json* a, const Json* b) { return part_number(*a) < part_number(*b); });
    if (!same_recording.empty()) {
      Json first = load(same_recording.front()->at("id").get<std::string>());
      for (const char* key : {"glossary", "attendees"}) {
        auto it = first.is_object() ? first.find(key) : first.end();
        extra[key] = it == first.end() || blank(*it) ? Json::array() : *it;
      }
    }
    sid = new_session(title, created, extra).at("id").get<std::string>();
    if (grouped) s.copying.insert(key);
  }
  // Whatever the copy's outcome, uploads of the same part waiting for it go on.
  auto copy_over = [&] {
    if (!grouped) return;
    {
      std::lock_guard lock(s.upload_lock);
      s.copying.erase(key);
    }
    s.copy_ended.notify_all();
  };

  const fs::path dir = session_dir(sid);
  try {
    copy_body(body, dir / "audio.wav");
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    copy_over();
    throw;
  }
  copy_over();
  std::error_code ec;
  auto size = fs::file_size(dir / "audio.wav", ec);
  detail::diag("recording_saved", {{"sid", sid},
                                   {"group", info.group ? Json(*info.group) : Json()},
                                   {"part", info.part},
                                   {"final", info.final},
                                   {"recovered", info.recovered},
                                   {"bytes", ec ? Json() : Json(size)}});
  process_async(sid);
  return sid;
}

}  // namespace velatone::engine
