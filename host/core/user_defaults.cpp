/*
 * Keeps small settings as strings in one key file: switches in the group "defaults", window frames
 * in "frames". The typed accessors go through get and set, which load the file anew under one
 * process-wide lock, so no cached copy can go stale. A value that is missing or malformed reads as
 * none, and a failed save is dropped silently. frame_on_monitors stands apart and touches no file.
 */
#include "core/user_defaults.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "common/files.h"

namespace velatone::host {

namespace fs = std::filesystem;

namespace {

// Reads and writes of the file from any thread, one at a time.
std::mutex file_mutex;

struct KeyFile {
  GKeyFile* kf = g_key_file_new();
  ~KeyFile() { g_key_file_free(kf); }
};

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

fs::path UserDefaults::default_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is passed over just as an unset one is; without HOME the path
  // starts at "/.config".
  fs::path config = xdg && *xdg == '/' ? fs::path(xdg) : fs::path(home && *home ? home : "/") / ".config";
  return config / "Velatone" / kDefaultsFile;
}

std::optional<std::string> UserDefaults::get(const std::string& group, const std::string& key) const {
  if (file_.empty()) return std::nullopt;
  std::lock_guard lock(file_mutex);
  KeyFile k;
  if (!g_key_file_load_from_file(k.kf, file_.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  gchar* v = g_key_file_get_string(k.kf, group.c_str(), key.c_str(), nullptr);
  if (!v) return std::nullopt;
  std::string out = v;
  g_free(v);
  return out;
}

void UserDefaults::set(const std::string& group, const std::string& key, const std::string& value) {
  if (file_.empty()) return;
  std::lock_guard lock(file_mutex);
  KeyFile k;
  // A failed load is passed over: the key file then starts out empty, which is how a first save
  // creates it. Loading first keeps the other groups and keys.
  g_key_file_load_from_file(k.kf, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_string(k.kf, group.c_str(), key.c_str(), value.c_str());
  gsize size = 0;
  gchar* text = g_key_file_to_data(k.kf, &size, nullptr);
  try {
    make_private_folder(file_.parent_path());
    replace_file(file_, std::string_view(text, size));
  } catch (const std::exception&) {
    // Not saved: the default stays in force.
  }
  g_free(text);
}

std::optional<bool> UserDefaults::get_bool(const std::string& key) const {
  auto v = get("defaults", key);
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

void UserDefaults::set_bool(const std::string& key, bool value) { set("defaults", key, value ? "true" : "false"); }

bool frame_on_monitors(const WindowFrame& frame, const std::vector<WindowFrame>& monitors) {
  // A 1240 × 820 frame needs 100 × 50 pixels in view. At x = -1200 on a monitor starting at 0,
  // right is 40 and left is 0, so 40 falls short of 100.
  long need_w = std::min(frame.width, 100), need_h = std::min(frame.height, 50);
  for (const WindowFrame& m : monitors) {
    // Widening to long before adding keeps a large saved position from overflowing int.
    long left = std::max(frame.x, m.x), right = std::min<long>(long(frame.x) + frame.width, long(m.x) + m.width);
    long top = std::max(frame.y, m.y), bottom = std::min<long>(long(frame.y) + need_h, long(m.y) + m.height);
    if (right - left >= need_w && bottom - top >= need_h) return true;
  }
  return false;
}

std::optional<WindowFrame> UserDefaults::frame(const std::string& name) const {
  auto v = get("frames", name);
  if (!v) return std::nullopt;
  std::istringstream in(*v);
  WindowFrame f;
  std::string rest;
  // A fifth word makes the value invalid, just as a missing number does.
  if (!(in >> f.x >> f.y >> f.width >> f.height) || (in >> rest)) return std::nullopt;
  if (f.width <= 0 || f.height <= 0) return std::nullopt;
  return f;
}

void UserDefaults::set_frame(const std::string& name, const WindowFrame& f) {
  set("frames", name,
      std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " + std::to_string(f.height));
}

}  // namespace velatone::host
