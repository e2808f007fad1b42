#include "common/folders.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace velatone {

namespace fs = std::filesystem;

namespace {

// The accounts whose primary group is `gid`, and the group's listed
// members; false when the group or the owner is unknown.
bool group_facts(gid_t gid, uid_t owner, std::string& owner_name, std::vector<uid_t>& primary,
                 std::vector<std::string>& members) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pw_buf(size > 0 ? size : 16384);
  passwd pw{}, *user = nullptr;
  if (getpwuid_r(owner, &pw, pw_buf.data(), pw_buf.size(), &user) != 0 || !user) return false;
  owner_name = user->pw_name;
  size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gr_buf(size > 0 ? size : 16384);
  group gr{}, *found = nullptr;
  for (;;) {
    int rc = getgrgid_r(gid, &gr, gr_buf.data(), gr_buf.size(), &found);
    if (rc != ERANGE) break;
    gr_buf.resize(gr_buf.size() * 2);
  }
  if (!found) return false;
  for (char** m = found->gr_mem; m && *m; ++m) members.emplace_back(*m);
  // The account list is one cursor for the whole process.
  static std::mutex accounts;
  std::lock_guard lock(accounts);
  setpwent();
  std::vector<char> buf(16384);
  for (;;) {
    passwd entry{}, *next = nullptr;
    const int rc = getpwent_r(&entry, buf.data(), buf.size(), &next);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !next) break;
    if (next->pw_gid == gid) primary.push_back(next->pw_uid);
  }
  endpwent();
  return true;
}

}  // namespace

namespace detail {

bool private_group(uid_t owner, const std::string& owner_name, const std::vector<uid_t>& primary,
                   const std::vector<std::string>& members) {
  if (primary.empty() && members.empty()) return false;
  if (std::any_of(primary.begin(), primary.end(), [owner](uid_t uid) { return uid != owner; })) return false;
  return members.empty() || (members.size() == 1 && members[0] == owner_name);
}

}  // namespace detail

namespace {

// Whether a folder of `owner` writable by group `gid` is changed by nobody
// else (the usual umask 002 of systems that give each user a group of their
// own).
bool private_group(gid_t gid, uid_t owner) {
  std::string name;
  std::vector<uid_t> primary;
  std::vector<std::string> members;
  return group_facts(gid, owner, name, primary, members) && detail::private_group(owner, name, primary, members);
}

// Why a resolved folder must not be used: the folder at fault and the
// problem ("" when there is none).
struct Fault {
  fs::path at;
  std::string why;
  bool open_to_others = false;
};

Fault fault_of(const fs::path& folder) {
  const uid_t uid = geteuid();
  // From the folder up, so the first fault told is the one nearest to it.
  for (fs::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot look at " + p.string());
    } else {
      if (!S_ISDIR(st.st_mode)) return {p, p.string() + " is not a folder"};
      if (st.st_uid != uid && st.st_uid != 0) return {p, p.string() + " belongs to another user"};
      const bool sticky = (st.st_mode & S_ISVTX) != 0;
      const bool others = (st.st_mode & S_IWOTH) != 0;
      const bool group = (st.st_mode & S_IWGRP) != 0 && !private_group(st.st_gid, st.st_uid);
      if ((others || group) && !sticky) return {p, p.string() + " can be changed by other users", true};
    }
    if (p == p.root_path() || !p.has_relative_path()) return {};
  }
}

}  // namespace

UnsafeFolder::UnsafeFolder(fs::path folder, const std::string& problem, fs::path at, bool open_to_others)
    : std::runtime_error(problem), folder_(std::move(folder)), at_(std::move(at)), open_to_others_(open_to_others) {}

fs::path resolve_folder(const fs::path& path) {
  // Not normalised by its text: ".." after a link leads up from where the
  // link goes.
  fs::path existing = fs::absolute(path);
  if (!existing.has_filename() && existing.has_relative_path()) existing = existing.parent_path();  // a final "/"
  fs::path rest;
  for (;;) {
    std::unique_ptr<char, decltype(&free)> real(realpath(existing.c_str(), nullptr), &free);
    if (real) {
      fs::path out = real.get();
      for (const fs::path& part : rest) {
        // Only a part that exists can lead back up: above a missing one
        // there is nothing to resolve.
        if (part == ".") continue;
        if (part == "..") throw std::system_error(ENOENT, std::generic_category(), "cannot resolve " + path.string());
        out /= part;
      }
      return out;
    }
    if (errno != ENOENT || existing == existing.root_path() || !existing.has_relative_path())
      throw std::system_error(errno, std::generic_category(), "cannot resolve " + path.string());
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

std::string folder_problem(const fs::path& folder) { return fault_of(folder).why; }

fs::path checked_folder(const fs::path& path) {
  fs::path folder = resolve_folder(path);
  Fault fault = fault_of(folder);
  if (!fault.why.empty()) throw UnsafeFolder(folder, fault.why, fault.at, fault.open_to_others);
  return folder;
}

bool looks_like_session_id(std::string_view name) {
  return name.size() == 10 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_data_folder_entry(std::string_view name) {
  return name == "settings.json" || name == "instance.lock" || name == BACKEND_LOCK_FILE || name == "logs" ||
         name == "recordings" || name == "web" || looks_like_session_id(name);
}

bool is_temporary_of(std::string_view name, std::string_view target) {
  if (name.size() <= target.size() || name.substr(0, target.size()) != target) return false;
  std::string_view suffix = name.substr(target.size());
  if (suffix == ".tmp" || suffix == ".part") return true;
  if (suffix.size() != 11 || suffix.substr(0, 5) != ".tmp-") return false;
  for (char c : suffix.substr(5))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void remove_temporaries(const fs::path& folder, std::initializer_list<std::string_view> targets) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> found;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    for (std::string_view target : targets)
      if (is_temporary_of(name, target)) {
        found.emplace_back(name);
        break;
      }
  }
  // Removed by name in the folder itself: a link there goes, never what it
  // points to.
  for (const std::string& name : found) unlinkat(dirfd(dir), name.c_str(), 0);
  closedir(dir);
}

}  // namespace velatone
