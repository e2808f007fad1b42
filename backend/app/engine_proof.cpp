/*
 * Keeps one random secret on disk and derives from it, by HMAC with a different fixed label for
 * each purpose, the page key, the seal key, the signing key and the ticket key. Nothing derived is
 * stored: the same secret gives the same keys after a restart, and a new secret changes them all
 * at once. engine_proof comes first, since its result feeds page_key, seal_key, EngineSigner and
 * PageTickets; page_key's result in turn feeds new_start, which draws a random mark and computes
 * its token.
 */
#include "app/engine_proof.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/files.h"

namespace velatone::app {

namespace {

constexpr size_t SECRET_BYTES = 32;  // 64 hexadecimal digits (secret_form)
// What an earlier version kept beside the secret for the window: the token
// of a start long gone.
constexpr const char* OLD_TOKEN_FILE = "page-token";

// High half of the byte first, leading zeros kept: 0x0f gives "0f", so 32 bytes always give 64
// digits.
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
  unsigned char bytes[SECRET_BYTES];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until the buffer is full.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the random source");
    got += static_cast<size_t>(n);
  }
  return hex(bytes, sizeof bytes);
}

// HMAC-SHA-256 of `message` keyed with `key`, as bytes.
std::vector<unsigned char> mac(std::string_view key, std::string_view message) {
  // Sized for the largest digest OpenSSL knows, then cut to the 32 bytes that SHA-256 writes.
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size))
    throw std::runtime_error("HMAC-SHA-256 failed");
  out.resize(size);
  return out;
}

// Frees an OpenSSL object on every way out, including a throw from check(). Copying is deleted
// because two owners would free the same pointer twice.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* q) : p(q) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("the engine's signing key cannot be made: ") + what);
}

}  // namespace

// A kept secret is used again only if it has the right form, belongs to the effective user and has
// no group or other permission bits: mode 0600 passes, 0640 leaves 040 and does not. Otherwise
// control falls out of the first try block and a new secret replaces it.
std::string engine_proof(const std::filesystem::path& data) {
  const std::filesystem::path file = data / PROOF_FILE;
  std::error_code ignored;
  std::filesystem::remove(data / OLD_TOKEN_FILE, ignored);
  try {
    struct stat status {};
    std::string kept = read_file(file, status, Links::refuse);
    // One that others could have read proves nothing any more.
    if (secret_form(kept) && (status.st_mode & 077) == 0 && status.st_uid == geteuid()) return kept;
  } catch (const std::exception&) {
    // missing or unreadable: a new one is made
  }
  std::string proof = fresh_secret();
  try {
    replace_file(file, proof);
  } catch (const std::exception&) {
    // No room (or no right) to keep it: this start goes on with it all the
    // same, and the next start makes another.
  }
  return proof;
}

// The MAC key is the secret's 64-character text, not the 32 bytes it spells. Changing the label
// changes the key, and pages holding the old one no longer match.
std::string page_key(const std::string& proof) {
  auto bytes = mac(proof, "velatone page key");
  return hex(bytes.data(), bytes.size());
}

std::string seal_key(const std::string& proof) {
  auto bytes = mac(proof, "velatone seal key");
  return hex(bytes.data(), bytes.size());
}

std::string page_token(const std::string& key, const std::string& start) {
  auto bytes = mac(key, start);
  return hex(bytes.data(), bytes.size());
}

// The checking side must build exactly these bytes: three parts parted by newlines, with none
// after the start mark.
std::string challenge_message(std::string_view challenge, std::string_view start) {
  std::string message = "velatone engine\n";
  message += challenge;
  message += '\n';
  message += start;
  return message;
}

struct EngineSigner::Key {
  Owned<EVP_PKEY, EVP_PKEY_free> pkey;
};

// The key pair is computed, not drawn at random, so the same secret yields the same public key at
// each start.
EngineSigner::EngineSigner(const std::string& proof) : key_(std::make_unique<Key>()) {
  Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  check(group.p, "no P-256 group");
  // The private scalar: the first of a counted series of MACs of the
  // secret that lies in [1, n - 1] (the first almost always does).
  Owned<BIGNUM, BN_clear_free> d(BN_new());
  check(d.p, "no memory");
  for (int round = 0;; ++round) {
    check(round < 64, "no scalar in range");
    auto bytes = mac(proof, "velatone engine signing key " + std::to_string(round));
    check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), d.p) != nullptr, "no scalar");
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // A value outside the range is discarded and the next round number tried, rather than reduced
    // modulo n, which would favour some scalars.
    if (!BN_is_zero(d.p) && BN_cmp(d.p, EC_GROUP_get0_order(group.p)) < 0) break;
  }
  Owned<EC_POINT, EC_POINT_free> q(EC_POINT_new(group.p));
  check(q.p && EC_POINT_mul(group.p, q.p, d.p, nullptr, nullptr, nullptr) == 1, "no public point");
  // One format byte (04) and two 32-byte coordinates make 65 bytes, hence 130 digits.
  unsigned char point[65];
  check(EC_POINT_point2oct(group.p, q.p, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) == sizeof point,
        "no public point");
  public_key_ = hex(point, sizeof point);

  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  // The builder keeps only a reference to d until OSSL_PARAM_BLD_to_param runs, so d must live at
  // least that long.
  check(build.p && OSSL_PARAM_BLD_push_utf8_string(build.p, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
            OSSL_PARAM_BLD_push_BN(build.p, OSSL_PKEY_PARAM_PRIV_KEY, d.p) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(build.p, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1,
        "no parameters");
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.p));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  check(params.p && ctx.p && EVP_PKEY_fromdata_init(ctx.p) == 1 &&
            EVP_PKEY_fromdata(ctx.p, &key_->pkey.p, EVP_PKEY_KEYPAIR, params.p) == 1,
        "the key is refused");
}

// Defined here, where Key is complete, because unique_ptr needs the full type to delete it.
EngineSigner::~EngineSigner() = default;

std::string EngineSigner::sign(std::string_view message) const {
  std::vector<unsigned char> der;
  {
    // The lock covers the use of the shared key; the decoding below works on local data and needs
    // none.
    std::lock_guard lock(mutex_);
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    size_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    // The first EVP_DigestSign, with no buffer, reports only the largest possible size. The second
    // signs and sets the real size, which varies with DER, so the buffer is resized again.
    if (!md.p || EVP_DigestSignInit(md.p, nullptr, EVP_sha256(), nullptr, key_->pkey.p) != 1 ||
        EVP_DigestSign(md.p, nullptr, &size, bytes, message.size()) != 1)
      throw std::runtime_error("the engine cannot sign");
    der.resize(size);
    if (EVP_DigestSign(md.p, der.data(), &size, bytes, message.size()) != 1)
      throw std::runtime_error("the engine cannot sign");
    der.resize(size);
  }
  const unsigned char* p = der.data();
  Owned<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig.p) throw std::runtime_error("the engine's signature cannot be read");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and must not be freed here or used after it.
  ECDSA_SIG_get0(sig.p, &r, &s);
  unsigned char raw[64];
  // Padding keeps the width fixed: an r of 31 bytes gets a leading zero, so s starts at byte 32
  // whatever the values.
  if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32)
    throw std::runtime_error("the engine's signature cannot be read");
  return hex(raw, sizeof raw);
}

StartSecrets new_start(const std::string& key) {
  StartSecrets start{fresh_secret(), ""};
  start.page_token = page_token(key, start.start);
  return start;
}

PageTickets::PageTickets(const std::string& proof) {
  auto bytes = mac(proof, "velatone ticket key");
  key_ = hex(bytes.data(), bytes.size());
}

namespace {

constexpr size_t NONCE_DIGITS = 32, LIFE_DIGITS = 16, MAC_DIGITS = 64;

// Sixteen digits and the closing zero fill the buffer exactly; 255 becomes "00000000000000ff". The
// fixed width lets redeem cut a ticket by position.
std::string life_digits(long long until) {
  char text[LIFE_DIGITS + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(until));
  return text;
}

}  // namespace

// The ticket is 32 nonce digits, 16 for the end of life and 64 of MAC, 112 in all. Nothing is
// recorded at issue; the MAC alone lets redeem recognise it.
std::string PageTickets::issue(long long now) const {
  std::string body = fresh_secret().substr(0, NONCE_DIGITS) + life_digits(now + LIFE);
  auto bytes = mac(key_, body);
  return body + hex(bytes.data(), bytes.size());
}

bool PageTickets::redeem(std::string_view given, long long now) {
  if (given.size() != NONCE_DIGITS + LIFE_DIGITS + MAC_DIGITS) return false;
  for (char c : given)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  std::string_view body = given.substr(0, NONCE_DIGITS + LIFE_DIGITS);
  auto bytes = mac(key_, body);
  std::string expected = hex(bytes.data(), bytes.size());
  // CRYPTO_memcmp takes the same time wherever the first difference lies. Checking the MAC before
  // parsing also means stoll sees only digits that were signed with this key.
  if (CRYPTO_memcmp(expected.data(), given.data() + body.size(), MAC_DIGITS) != 0) return false;
  long long until = std::stoll(std::string(given.substr(NONCE_DIGITS, LIFE_DIGITS)), nullptr, 16);
  // A ticket issued at 1000 ends at 87400: it is accepted at 87400 and refused at 87401. The upper
  // bound refuses it at 999, when the clock has gone back behind its making.
  if (until < now || until > now + LIFE) return false;
  std::string nonce(given.substr(0, NONCE_DIGITS));
  // Search and insertion share one lock, so of two simultaneous requests with the same ticket only
  // one succeeds.
  std::lock_guard lock(mutex_);
  if (std::find(used_.begin(), used_.end(), nonce) != used_.end()) return false;
  used_.push_back(std::move(nonce));
  if (used_.size() > MOST_USED) used_.pop_front();
  return true;
}

}  // namespace velatone::app
