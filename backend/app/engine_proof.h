// What the engine and its editor page know of each other.
//
// The engine's secret: a value kept private in the data folder, the same
// across restarts, that never leaves the engine. From it come two keys:
//  - the signing key (ECDSA P-256): the engine signs the page's fresh
//    challenge on every reply, and the page checks the signature with the
//    public half, which is no secret; a reply without a good signature
//    comes from some other program that holds the port, and the page takes
//    nothing from it and sends it nothing of the user's;
//  - the page key: the page's own credential, handed only to a page the
//    user opened, from which the page makes the token of every start of the
//    engine (HMAC of the start's public mark), so that a page kept open goes
//    on with an engine started again.
// The page's token: what a browser's request must carry to be the page's.
// Tickets: one-time passes with which the page's own reloads are served
// the page's secrets, as the user's own navigations are.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velatone::app {

// Reply header: the signature of the request's challenge (challenge_message).
inline constexpr const char* PROOF_HEADER = "X-Velatone-Engine";
// Request header: the page's fresh challenge, 64 lower-case hexadecimal digits.
inline constexpr const char* CHALLENGE_HEADER = "X-Velatone-Challenge";
inline constexpr const char* PROOF_FILE = "engine-proof";
inline constexpr const char* PAGE_TOKEN_HEADER = "X-Velatone-Page";
inline constexpr const char* PAGE_TOKEN_PARAM = "page";
inline constexpr const char* START_HEADER = "X-Velatone-Start";
// Query parameter of the page's address: a ticket (PageTickets).
inline constexpr const char* TICKET_PARAM = "ticket";

// The engine's secret kept in `data`/PROOF_FILE: 64 lower-case hexadecimal
// digits. Made from the system's random source and stored privately when
// the file is missing, holds anything else or is open to other users; one
// that cannot be stored (a full disk) serves this start from memory. Throws
// std::system_error only when the random source cannot be read.
std::string engine_proof(const std::filesystem::path& data);

// The page key of the secret `proof` (64 hexadecimal digits).
std::string page_key(const std::string& proof);

// The key with which the page seals what it keeps in the browser's storage,
// which every page at the address shares: HMAC-SHA-256 keyed with the
// secret over "velatone seal key", in lower-case hexadecimal (an AES-256
// key). The same at every start, so that what one start's page kept opens
// in the next.
std::string seal_key(const std::string& proof);

// HMAC-SHA-256 keyed with the text `key` over the text `start`, in
// lower-case hexadecimal: the page token of a start for a page key.
std::string page_token(const std::string& key, const std::string& start);

// What the engine signs for a challenge during a start.
std::string challenge_message(std::string_view challenge, std::string_view start);

// The signing key of a secret. Thread-safe.
class EngineSigner {
 public:
  // Throws std::runtime_error when the key cannot be made.
  explicit EngineSigner(const std::string& proof);
  ~EngineSigner();
  EngineSigner(const EngineSigner&) = delete;
  EngineSigner& operator=(const EngineSigner&) = delete;

  // The public key: the uncompressed point (04, X, Y), 130 hexadecimal digits.
  const std::string& public_key() const { return public_key_; }
  // ECDSA with SHA-256 over `message`: r and s, 32 bytes each, as 128
  // hexadecimal digits (the form WebCrypto verifies).
  std::string sign(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string public_key_;
  mutable std::mutex mutex_;
};

// A start's public mark, sent in START_HEADER on every reply past the
// guard, and the page token of that start.
struct StartSecrets {
  std::string start;
  std::string page_token;
};

// A new start for the page key `key`: a random mark and its token.
StartSecrets new_start(const std::string& key);

// Tickets: each good for one request within LIFE of its making, and for
// the page of any start of the engine with the same secret, so that a page
// kept open across a restart still has one. A ticket is its random nonce,
// the end of its life and a MAC of both with a key of the secret, in
// hexadecimal. The tickets used are remembered for this start (the latest
// MOST_USED). Thread-safe.
class PageTickets {
 public:
  explicit PageTickets(const std::string& proof);
  // A new ticket, good until `now` + LIFE (seconds since 1970).
  std::string issue(long long now) const;
  // Whether `given` is a ticket of this secret, alive at `now` and not used
  // before; it is used up by this.
  bool redeem(std::string_view given, long long now);

  static constexpr long long LIFE = 24 * 3600;
  static constexpr size_t MOST_USED = 4096;

 private:
  std::string key_;
  std::mutex mutex_;
  std::deque<std::string> used_;
};

// Whether `text` has the form of a secret, a challenge or a token.
inline bool secret_form(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace velatone::app
