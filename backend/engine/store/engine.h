// Engine set-up, settings and the engine's one entry to the activity log.
#pragma once

#include <exception>
#include <string_view>

#include "common/json.h"
#include "engine/store/environment.h"

namespace velatone::engine {

// Set-up, once per process (tests call it again after shutdown(), each on
// its own data folder): forms the constants, creates DATA (made private with
// the entries the engine makes in it) and the engine's shared tables, starts
// the worker. Throws UnsafeFolder when DATA or the model cache is refused
// (form_environment), and when DATA cannot be created or "VERSION" cannot
// be read; nothing is left half set up.
void setup();

// Stops the worker and drops the shared tables. For tests and orderly exit.
void shutdown();

// The settings: the defaults overlaid with "settings.json"; a new map on
// every call. A missing, unreadable or malformed file, or one that holds no
// JSON object, reads as the defaults. A language outside LANGUAGES reads "en".
Json get_settings();

// Writes the 13 settings keys, each from `changes` when it has the key (null
// included), else the current value; returns the map as written. Saves are
// serialised. Throws when the file cannot be written (it is then unchanged).
Json save_settings(const Json& changes);

namespace detail {

// The defaults, with split_minutes 30 below 15.5 GiB of memory, else 60.
Json defaults();

// Writes `value` in the JSON file format to path + ".tmp", then renames it
// over `path`. Throws before writing anything when the value has no JSON
// text (invalid UTF-8), and when the write or rename fails.
void write_json(const fs::path& path, const Json& value);

// Logs an event through the activity log. `fields` is an object (or null);
// its members "level" and "src" set the line's level and source.
void diag(std::string_view event, const Json& fields = Json::object());
// Logs an error event for `exc`.
void diag(std::string_view event, const std::exception& exc, const Json& fields = Json::object());
void diag(std::string_view event, std::exception_ptr exc, const Json& fields = Json::object());

}  // namespace detail
}  // namespace velatone::engine
