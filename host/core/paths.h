// Where the host keeps its data: the folder it shares with the backend and
// the log folder inside it.
#pragma once

#include <filesystem>
#include <string>

namespace velatone::host {

namespace fs = std::filesystem;

struct HostFolders {
  fs::path data;        // user data folder + "Velatone", passed to the backend
  fs::path logs;        // data + "logs": native.log, native.log.1, engine-stderr.log
  fs::path web;         // data + "web": the web view's website data and cache
  fs::path recordings;  // data + "recordings": the parts not sent yet
  fs::path former;      // user data folder + "Tallowmere", moved once to `data`
  fs::path config;      // user config folder + "Velatone": the user defaults; "" for none
  fs::path cache;       // the backend's model cache; "" for none
};

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Either argument may be null.
fs::path user_data_folder(const char* xdg_data_home, const char* home);

HostFolders host_folders(const fs::path& user_data);

// The folders of this user, from the environment.
HostFolders host_folders_from_env();

// The folders as the launch found them: every path with the user's links
// resolved; a folder refused, or left unchecked after one was, is "" (with
// the data folder its logs and web folders too).
struct CheckedFolders {
  HostFolders folders;
  fs::path refused;  // the folder refused; "" when none is
  std::string why;   // "… belongs to another user" and the like
};

// Checks the data folder's path, moves the former data folder
// (migrate_data_folder), then resolves and checks (checked_folder) the data,
// recordings and config folders (those not ""), stopping at the first
// refused, and resolves the cache folder (the engine checks it when it uses
// it). Writes nothing into a refused folder and creates none.
CheckedFolders check_host_folders(const HostFolders& wanted);

// The information file beside the host program of a build tree. Installed
// hosts have none: they start the backend installed beside them.
inline constexpr const char* kInfoFile = "info.ini";

// The development backend's folder: the entry "ProjectDir" of the group
// "Velatone" in the key file `info_file`; "" when the file cannot be read or
// the entry is missing or empty.
fs::path project_dir(const fs::path& info_file);

// Moves `former` to `data` when something exists at `former` and nothing at
// `data`; answers whether it moved. A failed move is ignored.
bool migrate_data_folder(const fs::path& former, const fs::path& data);

}  // namespace velatone::host
