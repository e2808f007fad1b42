// The host's own activity log, "native.log" in the log folder: one compact
// JSON object per line with t, lvl, src ("native") and ev, the user's home
// folder written as "~", rotated to "native.log.1" past 2,000,000 bytes.
// Lines are appended by one writer thread in the order they were queued.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velatone::host {

class NativeLog {
 public:
  static constexpr std::uintmax_t kRotateAbove = 2000000;

  // Starts the writer thread for `logs_folder`; `home` is the path written
  // as "~". Lines queued before start() are written once it runs. A second
  // call only changes the folder and home of later lines.
  static void start(const std::filesystem::path& logs_folder, const std::string& home);

  // Queues one line; returns at once and never fails towards the caller.
  // Fields named t, lvl, src or ev are dropped; a line that cannot be
  // serialised (text that is not UTF-8) is dropped.
  static void write(std::string_view ev, std::string_view level = "info", const Json& fields = Json::object());

  // Waits until every line queued so far is appended.
  static void flush();

  // The finished line (with its line feed) or none when it cannot be
  // serialised. `time` is the local time text of the line.
  static std::optional<std::string> format(std::string_view ev, std::string_view level, const Json& fields,
                                           const std::string& time, const std::string& home);

  // Appends one finished line to logs_folder/"native.log", rotating first;
  // every failure is ignored.
  static void append(const std::filesystem::path& logs_folder, const std::string& line);
};

}  // namespace velatone::host
