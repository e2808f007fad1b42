#include "core/paths.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#include "common/download.h"
#include "common/folders.h"
#include "core/user_defaults.h"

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
  f.recordings = f.data / "recordings";
  f.former = user_data / "Tallowmere";
  return f;
}

HostFolders host_folders_from_env() {
  HostFolders f = host_folders(user_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")));
  f.config = UserDefaults::default_file().parent_path();
  try {
    f.cache = model_cache_dir();
  } catch (const DownloadError&) {
    // No home folder: the backend fetches nothing.
  }
  return f;
}

CheckedFolders check_host_folders(const HostFolders& wanted) {
  CheckedFolders out;
  HostFolders& f = out.folders = wanted;
  auto check = [&out](fs::path& folder) {
    if (!out.refused.empty()) folder.clear();
    if (folder.empty()) return;
    try {
      folder = checked_folder(folder);
      return;
    } catch (const UnsafeFolder& e) {
      out.refused = e.folder();
      out.why = e.what();
    } catch (const std::system_error& e) {
      out.refused = folder;
      out.why = e.what();
    }
    folder.clear();
  };
  // The former folder moves only into a folder that is safe; it may be a
  // link of its own, so the data folder is looked at again once it moved.
  fs::path before_move = wanted.data;
  check(before_move);
  if (out.refused.empty()) migrate_data_folder(wanted.former, wanted.data);
  check(f.data);
  f.logs = f.data.empty() ? fs::path() : f.data / "logs";
  f.web = f.data.empty() ? fs::path() : f.data / "web";
  f.recordings = f.data.empty() ? fs::path() : f.data / "recordings";
  for (fs::path* folder : {&f.recordings, &f.config}) check(*folder);
  // The model cache is checked by the engine when it looks a model up there
  // or fetches one: a cache others can change stops no start.
  if (!out.refused.empty()) {
    f.cache.clear();
  } else if (!f.cache.empty()) {
    try {
      f.cache = resolve_folder(f.cache);
    } catch (const std::system_error&) {
    }
  }
  return out;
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
