// Where the host keeps its data: the folder it shares with the backend and
// the log folder inside it.
#pragma once

#include <filesystem>

namespace velatone::host {

namespace fs = std::filesystem;

struct HostFolders {
  fs::path data;    // user data folder + "Velatone", passed to the backend
  fs::path logs;    // data + "logs": native.log, native.log.1, engine-stderr.log
  fs::path web;     // data + "web": the web view's website data and cache
  fs::path former;  // user data folder + "Tallowmere", moved once to `data`
};

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Either argument may be null.
fs::path user_data_folder(const char* xdg_data_home, const char* home);

HostFolders host_folders(const fs::path& user_data);

// The folders of this user, from the environment.
HostFolders host_folders_from_env();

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
