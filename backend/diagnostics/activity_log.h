// The backend's activity log: one JSON object per line in LOG_DIR/"engine.log",
// rotated by size, with home-folder paths scrubbed. Any thread may log.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velatone::diagnostics {

// DATA/"logs".
std::filesystem::path log_dir();

// Creates LOG_DIR, opens "engine.log", installs the failure hooks and writes
// "app_start". Throws when the folder or file cannot be made or the start
// figures cannot be gathered. A second call does nothing.
void setup();

// For a job process of the backend: every line is handed to `sink` instead
// of a file (the backend that started the process writes it with
// write_line()), and the failure hooks are installed. Writes no "app_start".
void forward_lines(std::function<void(const std::string&)> sink);

// Appends one finished line as it is (a line a job process handed over).
// Does nothing before setup().
void write_line(const std::string& line);

// Drops the writer, so that nothing is logged until the next setup().
// For tests.
void reset();

// Writes one line for `event`. `fields` is an object (or null) whose members
// follow t, lvl, src and ev in their order; its members "level" and "src"
// give the line's level ("info" when absent) and source ("engine"). Text at
// the top level is scrubbed. Never throws for a line it cannot encode or
// write: the line is dropped. Writes nothing before setup().
void log(std::string_view event, const Json& fields = Json::object());

// Writes an error line: level "error", then `error` ("Type: message") and
// `trace` (its last 4000 characters) ahead of the fields. `trace` replaces
// the trace taken where error() is called. Throws std::invalid_argument
// when fields name "level", "error" or "trace".
void error(std::string_view event, const std::exception& e, const Json& fields = Json::object(),
           const std::string* trace = nullptr);

// The same for an exception held as a pointer (any type).
void error(std::string_view event, std::exception_ptr e, const Json& fields = Json::object(),
           const std::string* trace = nullptr);

// `value` as it may stand in a line: whole when its form in the line takes
// at most `room` bytes, else cut to fit ending in "…" ("" when not even
// that fits); `room` loses what the form takes.
std::string cut_for_log(std::string_view value, size_t& room);

// The text with the user's home-folder paths replaced by "~".
std::string scrub(std::string_view text);

// "Type: message" of an exception; the type name without namespace.
std::string describe(const std::exception& e);
std::string describe(std::exception_ptr e);

// The call chain of the calling thread, outermost first, as text.
std::string stack_trace(int skip = 0);

// Runs a thread's body: a failure that escapes it is logged as
// "uncaught_thread" with the thread's name, and the thread then ends.
void guard_thread(const std::string& name, const std::function<void()>& body);

}  // namespace velatone::diagnostics
