// Runs the web service over loopback on a free port, on an engine set up on
// a fresh data folder, with the backend's own folder (ROOT) in a temporary
// folder too. Requests go through cpp-httplib's client or, where headers or
// framing matter, through raw bytes on a socket.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/service.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"

namespace velatone::testing {

// A reply read from a raw connection.
struct RawReply {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it
  std::string header(const std::string& name) const;
};

// Reads one reply from `fd` (up to its Content-Length; no body for the
// reply to a HEAD request), then notes whether the connection closed within
// `wait_ms`.
// Bytes read past the reply stay in `pending` for the next one.
RawReply read_reply(int fd, std::string& pending, int wait_ms = 0, bool head = false);

// A connection to the service for raw requests.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  void send(const std::string& bytes);
  RawReply reply(int wait_ms = 0, bool head = false) { return read_reply(fd_, pending_, wait_ms, head); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

class ServiceTest : public EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  int port() const { return service->addresses().port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  httplib::Client client() const;
  // One request on a new connection: `headers` are header lines, each
  // ending in CRLF; Host is added first when `with_host` is true.
  RawReply raw(const std::string& method, const std::string& target, const std::string& headers = "",
               const std::string& body = "", bool with_host = true, int wait_ms = 0);

  const std::filesystem::path& root() const { return root_.path(); }
  // Stops the service and waits until it has ended.
  void stop_service();

  std::unique_ptr<app::Service> service;

 private:
  TempDir root_;
  std::thread thread_;
};

}  // namespace velatone::testing
