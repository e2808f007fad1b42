// What the engine and its editor page know of each other. The proof: a
// value kept private in the data folder, the same across restarts, that
// the page learns when the browser itself navigates to it; a reply without
// it comes from some other program that holds the port, and the page takes
// nothing from it. The page's token: made afresh at every start from the
// proof and a public mark of the start, so that a page holding the proof
// (and nothing else) learns the token of a new start from its mark; a
// browser's request without it is not the page's. The proof and the token
// are kept from everything else a browser runs.
#pragma once

#include <filesystem>
#include <string>

namespace velatone::app {

inline constexpr const char* PROOF_HEADER = "X-Velatone-Engine";
inline constexpr const char* PROOF_FILE = "engine-proof";
inline constexpr const char* PAGE_TOKEN_HEADER = "X-Velatone-Page";
inline constexpr const char* PAGE_TOKEN_PARAM = "page";
inline constexpr const char* PAGE_TOKEN_FILE = "page-token";
inline constexpr const char* START_HEADER = "X-Velatone-Start";

// The proof kept in `data`/PROOF_FILE: 64 lower-case hexadecimal digits.
// Made from the system's random source and stored privately when the file
// is missing, holds anything else or is open to other users. Throws std::system_error when it can
// neither be read nor stored.
std::string engine_proof(const std::filesystem::path& data);

// A start's public mark, sent in START_HEADER on every reply past the
// guard, and the page token of that start.
struct StartSecrets {
  std::string start;
  std::string page_token;
};

// The page token of `start` for `proof`: HMAC-SHA-256 keyed with the
// proof's text over the start's text, in lower-case hexadecimal.
std::string page_token(const std::string& proof, const std::string& start);

// The key with which the page seals what it keeps in the browser's storage,
// which every page at the address shares: HMAC-SHA-256 keyed with the
// proof's text over "velatone seal key", in lower-case hexadecimal (an
// AES-256 key). The same at every start, so that what one start's page kept
// opens in the next; never the token of a start, whose marks are 64
// hexadecimal digits.
std::string seal_key(const std::string& proof);

// A new start: a random mark and its page token, which is also stored
// privately in `data`/PAGE_TOKEN_FILE for the window to pass on to the page
// it keeps across an engine's restart. Throws std::system_error when the
// token cannot be made or stored.
StartSecrets new_start(const std::filesystem::path& data, const std::string& proof);

// Whether `text` has the form of a proof or token (the window reads them
// without linking the service).
inline bool secret_form(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace velatone::app
