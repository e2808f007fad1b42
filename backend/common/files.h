// Whole-file reads, the atomic replace that every stored file goes through,
// and the private modes of what we keep.
#pragma once

#include <sys/stat.h>

#include <ext/stdio_filebuf.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velatone {

namespace fs = std::filesystem;

// What we keep is readable by the user who runs us alone, whatever the
// umask: folders 0700, files 0600.
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Whether a read may go through a symlink named as the file itself. Files
// we keep (records, audio, logs) are read with Links::refuse: a link
// planted in their place fails with ELOOP.
enum class Links { follow, refuse };

// The file's bytes. Throws std::system_error when it cannot be read.
std::string read_file(const fs::path& path, Links links = Links::follow);
// The same, and the open file's status as it stands after the read.
std::string read_file(const fs::path& path, struct stat& status, Links links = Links::follow);

// A file read as a stream, like std::ifstream in binary mode, but opened
// close-on-exec. When it cannot be opened the stream starts failed.
class InputFile : public std::istream {
 public:
  explicit InputFile(const fs::path& path);

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

// A new empty file beside `target` for its next contents, named target +
// ".tmp-" and six random characters, made exclusively (never through a
// symlink, never an existing file) with PRIVATE_FILE_MODE. The descriptor
// is open for writing and close-on-exec; the caller closes it and renames
// or removes the file. Throws std::system_error.
struct Temporary {
  int fd = -1;
  fs::path path;
};
Temporary create_temporary(const fs::path& target);

// Writes `bytes` to a new temporary beside the target (create_temporary),
// flushes it to the disk, renames it over the target in one step and
// flushes the folder: a reader sees the old or the new file, never part of
// one, and once it returns the new file survives a power loss. The target
// ends up PRIVATE_FILE_MODE. Throws std::system_error; the temporary is then
// gone and the target unchanged, or already replaced when only the folder's
// flush failed.
void replace_file(const fs::path& path, std::string_view bytes);

// Creates the folder (missing parents PRIVATE_FOLDER_MODE as well) and gives
// the folder itself PRIVATE_FOLDER_MODE, an existing one included. Throws
// std::system_error, also when the path is a symlink or not a folder.
void make_private_folder(const fs::path& path);

// Creates the folder and its missing parents, each PRIVATE_FOLDER_MODE; a
// folder that exists is left as it is. Throws std::system_error, also when
// the path is not a folder.
void create_folder(const fs::path& path);

// Makes our folder private (make_private_folder) and, of the files and
// folders directly in it, those whose names `ours` accepts: their group and
// other permissions are taken away; a closed folder closes everything below
// it. Every other entry, symlinks, other kinds of entry and entries that
// cannot be changed are left as they are. Throws std::system_error when the
// folder cannot be made private.
void make_private_tree(const fs::path& path, const std::function<bool(std::string_view name)>& ours);

// Removes a file, or a folder with everything in it. An entry that vanishes
// or appears meanwhile (another thread touching a file inside) is no
// failure. Throws std::filesystem::filesystem_error; the second form puts
// the error in `ec` instead.
void remove_tree(const fs::path& path);
void remove_tree(const fs::path& path, std::error_code& ec) noexcept;

// Flushes a file's data, or a folder's entries, to the disk. Throws
// std::system_error.
void sync_to_disk(const fs::path& path);

// The error number that says a write found no room, ENOSPC (the disk is
// full) or EDQUOT (the quota is used up), when `failure` or an error nested
// in it carries it as the system's code or, from a library or program that
// passed it on as words, as the system's text; else 0.
int no_room_error(std::exception_ptr failure);

}  // namespace velatone
