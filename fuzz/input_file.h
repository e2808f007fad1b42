// For targets whose code under test reads a file: the input's bytes written
// to one file in a private temporary folder, rewritten for every input.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velatone::fuzz {

class InputFile {
 public:
  InputFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velatone-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
  }
  ~InputFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The file, now holding exactly these bytes.
  const std::filesystem::path& write(const uint8_t* data, size_t size) {
    std::ofstream out(file_ = dir_ / "input", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return file_;
  }

 private:
  std::filesystem::path dir_, file_;
};

}  // namespace velatone::fuzz
