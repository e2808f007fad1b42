// Downloads in tests never leave the machine: a loopback HTTP server with
// fixed replies, a loopback address where nothing listens, and scoped
// environment variables to point download addresses at them.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velatone::testing {

// Serves fixed bodies on 127.0.0.1 from a port of its own, until destroyed.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // GET `path` answers `body` (call before the first request to it).
  void serve(const std::string& path, const std::string& body);
  std::string url(const std::string& path) const;
  // Requests answered so far.
  int hits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
