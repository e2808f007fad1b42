// Whole-file reads and the atomic replace that every stored file goes through.
#pragma once

#include <sys/stat.h>

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velatone {

namespace fs = std::filesystem;

// The file's bytes. Throws std::system_error when it cannot be read.
std::string read_file(const fs::path& path);
// The same, and the open file's status as it stands after the read.
std::string read_file(const fs::path& path, struct stat& status);

// A file read as a stream, like std::ifstream in binary mode, but opened
// close-on-exec. When it cannot be opened the stream starts failed.
class InputFile : public std::istream {
 public:
  explicit InputFile(const fs::path& path);

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

// Writes `bytes` to the file named path + ".tmp" beside the target, flushes
// it to the disk, renames it over the target in one step and flushes the
// folder: a reader sees the old or the new file, never part of one, and once
// it returns the new file survives a power loss. Throws std::system_error;
// the target is then unchanged, or already replaced when only the folder's
// flush failed.
void replace_file(const fs::path& path, std::string_view bytes);

// Removes a file, or a folder with everything in it. An entry that vanishes
// or appears meanwhile (another thread touching a file inside) is no
// failure. Throws std::filesystem::filesystem_error; the second form puts
// the error in `ec` instead.
void remove_tree(const fs::path& path);
void remove_tree(const fs::path& path, std::error_code& ec) noexcept;

// Flushes a file's data, or a folder's entries, to the disk. Throws
// std::system_error.
void sync_to_disk(const fs::path& path);

}  // namespace velatone
