#include "core/paths.h"

#include <glib.h>

#include <cstdlib>

namespace velatone::host {

namespace {

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

fs::path user_data_folder(const char* xdg_data_home, const char* home) {
  if (xdg_data_home && *xdg_data_home == '/') return xdg_data_home;
  return fs::path(home && *home ? home : "/") / ".local" / "share";
}

HostFolders host_folders(const fs::path& user_data) {
  HostFolders f;
  f.data = user_data / "Velatone";
  f.logs = f.data / "logs";
  f.web = f.data / "web";
  f.former = user_data / "Tallowmere";
  return f;
}

HostFolders host_folders_from_env() {
  return host_folders(user_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")));
}

fs::path project_dir(const fs::path& info_file) {
  GKeyFile* file = g_key_file_new();
  fs::path dir;
  if (g_key_file_load_from_file(file, info_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* value = g_key_file_get_string(file, "Velatone", "ProjectDir", nullptr);
    if (value) dir = value;
    g_free(value);
  }
  g_key_file_free(file);
  return dir;
}

bool migrate_data_folder(const fs::path& former, const fs::path& data) {
  if (!exists_at(former) || exists_at(data)) return false;
  std::error_code ec;
  if (data.has_parent_path()) fs::create_directories(data.parent_path(), ec);
  fs::rename(former, data, ec);
  return !ec;
}

}  // namespace velatone::host
