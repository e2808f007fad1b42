/*
 * Builds and tears down the engine's one shared State, and reads and writes the settings file. In
 * setup the environment is installed first, then the State is published, then the worker starts;
 * shutdown stops the worker before it frees the State. Settings are read from disk on every call,
 * and a save merges its changes into what that read returns.
 */
#include "engine/store/engine.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/files.h"
#include "common/folders.h"
#include "diagnostics/activity_log.h"
#include "engine/store/jobs.h"
#include "engine/store/state.h"

namespace velatone::engine {

namespace {
// Guards the pointer alone, not the tables behind it. A reference from state() outlives the lock,
// so it must not be used after shutdown().
std::mutex state_mutex;
// Never freed at exit: a worker still running then goes down with the
// process instead of finding its tables destroyed.
State* current_state = nullptr;
}  // namespace

State& state() {
  std::lock_guard lock(state_mutex);
  if (!current_state) throw std::logic_error("the engine is not set up");
  return *current_state;
}

void setup() {
  shutdown();  // a second set-up starts afresh
  Environment e = form_environment();
  // Ours alone, once per start: a folder an earlier version left open is
  // closed, and whatever else the folder holds is left as it is.
  make_private_tree(e.data, is_data_folder_entry);
  auto s = std::make_unique<State>();
  s->process_job = detail::unavailable_job;
  // The steps above that can refuse or fail on the data folder run before anything is installed,
  // so an exception from them leaves no current state.
  install_environment(std::move(e));
  {
    std::lock_guard lock(state_mutex);
    current_state = s.release();
  }
  detail::start_worker();
}

void shutdown() {
  {
    std::lock_guard lock(state_mutex);
    if (!current_state) return;
  }
  // Called with state_mutex released, so a worker that still calls state() is not blocked while it
  // is being stopped.
  detail::stop_worker();
  std::lock_guard lock(state_mutex);
  delete current_state;
  current_state = nullptr;
}

namespace detail {

Json defaults() {
  Json d = DEFAULT_SETTINGS();
  d["split_minutes"] = ram_gb() < RAM_RECOMMENDED_GB - 0.5 ? 30 : 60;
  return d;
}

void write_json(const fs::path& path, const Json& value) {
  replace_file(path, json_file_text(value));
}

void diag(std::string_view event, const Json& fields) { diagnostics::log(event, fields); }

void diag(std::string_view event, const std::exception& exc, const Json& fields) {
  diagnostics::error(event, exc, fields);
}

void diag(std::string_view event, std::exception_ptr exc, const Json& fields) {
  diagnostics::error(event, exc, fields);
}

}  // namespace detail

Json get_settings() {
  const fs::path file = env().data / "settings.json";
  Json d = detail::defaults();
  try {
    Json stored = parse_json(read_file(file, Links::refuse));
    if (!stored.is_object()) throw std::runtime_error("settings file holds no object");
    // Stored keys without a default are carried along here; save_settings drops them, as it walks
    // the default keys only.
    for (auto it = stored.begin(); it != stored.end(); ++it) d[it.key()] = it.value();
  } catch (const std::exception&) {
    d = detail::defaults();
  }
  const Json& languages = LANGUAGES();
  // Compared as JSON values, so a language of the wrong type also falls back to "en".
  if (std::find(languages.begin(), languages.end(), d["language"]) == languages.end()) d["language"] = "en";
  return d;
}

Json save_settings(const Json& changes) {
  // Held from the read to the write, so two saves changing different keys both take effect.
  // get_settings must not take this lock itself: std::mutex is not recursive.
  std::lock_guard lock(state().settings_lock);
  Json cur = get_settings();
  Json out = Json::object();
  for (auto it = DEFAULT_SETTINGS().begin(); it != DEFAULT_SETTINGS().end(); ++it) {
    const std::string& key = it.key();
    auto found = changes.is_object() ? changes.find(key) : changes.end();
    out[key] = (changes.is_object() && found != changes.end()) ? *found : cur[key];
  }
  detail::write_json(env().data / "settings.json", out);
  return out;
}

}  // namespace velatone::engine
