// The folders we keep files in: a link of the user's is resolved once, and a
// folder that another user owns or can change is refused before anything is
// written into it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velatone {

// A folder we do not use. what() names the folder at fault and why: "…
// belongs to another user" or "… can be changed by other users"; folder()
// is the folder that was to be used, at() the one at fault (the same or one
// above it), and open_to_others() whether others can change it, which its
// owner mends by taking their write access away.
class UnsafeFolder : public std::runtime_error {
 public:
  UnsafeFolder(std::filesystem::path folder, const std::string& problem, std::filesystem::path at,
               bool open_to_others);
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& at() const { return at_; }
  bool open_to_others() const { return open_to_others_; }

 private:
  std::filesystem::path folder_, at_;
  bool open_to_others_;
};

// The folder `path` names with every link resolved: the real path of its
// longest part that exists, joined with the rest, which is made later.
// Throws std::system_error (a part is no folder, or cannot be looked at).
std::filesystem::path resolve_folder(const std::filesystem::path& path);

// Why the resolved `folder` must not be used, or "" when it may: it or a
// folder above it belongs to a user other than ours and root, or can be
// changed by other users (writable by others, or by a group other than the
// owner's private group, detail::private_group) without being sticky. Parts
// not made yet are not looked at.
std::string folder_problem(const std::filesystem::path& folder);

// resolve_folder, then folder_problem. Throws UnsafeFolder with the problem,
// std::system_error when the folder cannot be resolved.
std::filesystem::path checked_folder(const std::filesystem::path& path);

// Whether `name` has the form of a session id: 10 lower-case hexadecimal
// digits.
bool looks_like_session_id(std::string_view name);

// The lock that the one backend of a data folder holds in it.
inline constexpr const char* BACKEND_LOCK_FILE = "backend.lock";

// Whether `name` is one that Velatone gives an entry of its data folder:
// "settings.json", "instance.lock", BACKEND_LOCK_FILE, "logs", "recordings",
// "web" or a session's folder.
bool is_data_folder_entry(std::string_view name);

// Removes what a cut-off write of ours left in `folder`: for each name of
// `targets`, the temporaries name + ".tmp-" and six letters or digits, and
// the fixed names of earlier versions, name + ".tmp" and name + ".part".
// Nothing else is touched; failures are ignored.
void remove_temporaries(const std::filesystem::path& folder, std::initializer_list<std::string_view> targets);

// Whether `name` is one of the temporaries remove_temporaries() takes for
// `target`.
bool is_temporary_of(std::string_view name, std::string_view target);

namespace detail {

// Whether a group is the private group of the account `owner` (named
// `owner_name`): `primary` holds the accounts whose primary group it is,
// `members` the names it lists. Private only when the owner is its one
// member: no other account has it as primary group, it lists nobody or the
// owner alone, and the owner is in it one way or the other.
bool private_group(uid_t owner, const std::string& owner_name, const std::vector<uid_t>& primary,
                   const std::vector<std::string>& members);

}  // namespace detail

}  // namespace velatone
