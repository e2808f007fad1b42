// The proof the engine gives on every reply: a value kept private in the
// data folder, the same across restarts, that the editor page learns when
// the engine serves it. A reply without it comes from some other program
// that holds the port, and the page takes nothing from it.
#pragma once

#include <filesystem>
#include <string>

namespace velatone::app {

inline constexpr const char* PROOF_HEADER = "X-Velatone-Engine";
inline constexpr const char* PROOF_FILE = "engine-proof";

// The proof kept in `data`/PROOF_FILE: 64 lower-case hexadecimal digits.
// Made from the system's random source and stored privately when the file
// is missing, holds anything else or is open to other users. Throws std::system_error when it can
// neither be read nor stored.
std::string engine_proof(const std::filesystem::path& data);

}  // namespace velatone::app
