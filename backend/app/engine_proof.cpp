#include "app/engine_proof.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/files.h"

namespace velatone::app {

namespace {

constexpr size_t PROOF_BYTES = 32;  // 64 hexadecimal digits (secret_form)

std::string hex(const unsigned char* bytes, size_t size) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

std::string fresh_secret() {
  unsigned char bytes[PROOF_BYTES];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the random source");
    got += static_cast<size_t>(n);
  }
  return hex(bytes, sizeof bytes);
}

}  // namespace

std::string engine_proof(const std::filesystem::path& data) {
  const std::filesystem::path file = data / PROOF_FILE;
  try {
    struct stat status {};
    std::string kept = read_file(file, status, Links::refuse);
    // One that others could have read proves nothing any more.
    if (secret_form(kept) && (status.st_mode & 077) == 0 && status.st_uid == geteuid()) return kept;
  } catch (const std::exception&) {
    // missing or unreadable: a new one is made
  }
  std::string proof = fresh_secret();
  replace_file(file, proof);
  return proof;
}

std::string page_token(const std::string& proof, const std::string& start) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), proof.data(), static_cast<int>(proof.size()),
            reinterpret_cast<const unsigned char*>(start.data()), start.size(), mac, &size))
    throw std::runtime_error("the page token cannot be made");
  return hex(mac, size);
}

std::string seal_key(const std::string& proof) { return page_token(proof, "velatone seal key"); }

StartSecrets new_start(const std::filesystem::path& data, const std::string& proof) {
  StartSecrets start{fresh_secret(), ""};
  start.page_token = page_token(proof, start.start);
  replace_file(data / PAGE_TOKEN_FILE, start.page_token);
  return start;
}

}  // namespace velatone::app
