#include "app/engine_proof.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"

namespace velatone::app {

namespace {

constexpr size_t PROOF_BYTES = 32;

bool well_formed(const std::string& text) {
  if (text.size() != 2 * PROOF_BYTES) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string fresh_proof() {
  unsigned char bytes[PROOF_BYTES];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the random source");
    got += static_cast<size_t>(n);
  }
  static const char* const DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

}  // namespace

std::string engine_proof(const std::filesystem::path& data) {
  const std::filesystem::path file = data / PROOF_FILE;
  try {
    struct stat status {};
    std::string kept = read_file(file, status, Links::refuse);
    // One that others could have read proves nothing any more.
    if (well_formed(kept) && (status.st_mode & 077) == 0 && status.st_uid == geteuid()) return kept;
  } catch (const std::exception&) {
    // missing or unreadable: a new one is made
  }
  std::string proof = fresh_proof();
  replace_file(file, proof);
  return proof;
}

}  // namespace velatone::app
