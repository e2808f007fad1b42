// Downloads in tests never leave the machine: a loopback HTTP server with
// fixed replies, a loopback address where nothing listens, and scoped
// environment variables to point download addresses at them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velatone::testing {

// Serves fixed bodies on 127.0.0.1 from a port of its own, until destroyed.
// Paths it was given nothing for answer 404.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // GET `path` answers `body`; a later call for the same path replaces it.
  void serve(const std::string& path, const std::string& body);
  // GET `path` announces the whole of `body` but closes the connection after
  // its first `sent` bytes: a transfer cut short.
  void serve_cut(const std::string& path, const std::string& body, size_t sent);
  // GET `path` announces the whole of `body` and sends `per_step` bytes of
  // it every `step`: a slow transfer (a trickle, when that is less than a
  // byte a second).
  void serve_slow(const std::string& path, const std::string& body, size_t per_step,
                  std::chrono::milliseconds step = std::chrono::seconds(1));
  // GET `path` sends `body` without telling its size (chunked), `per_second`
  // bytes a second.
  void serve_untold(const std::string& path, const std::string& body, size_t per_second);
  // GET `path` announces the whole of `body`, sends its first `sent` bytes
  // and then nothing more, keeping the connection open: a stalled transfer.
  void serve_stalled(const std::string& path, const std::string& body, size_t sent);
  std::string url(const std::string& path) const;
  // Requests answered so far, in all or for one path.
  int hits() const;
  int hits(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port free at the time of the call on both loopback addresses,
// outside the range the kernel gives outgoing connections.
int free_port();

// A TCP connection to 127.0.0.1:`port` with Nagle's delay off, as a browser
// sends requests; -1 when it is refused.
int connect_loopback(int port);

// An address on a loopback port that was free a moment ago: a fetch from it
// fails at once with "connection refused".
std::string closed_url(const std::string& path = "/model.bin");

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velatone::testing
