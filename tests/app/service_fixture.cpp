/*
 * Starts a web service for each test and reads its HTTP replies byte by byte. SetUp points the
 * engine environment at a temporary root, binds the service, runs it on a thread and polls until
 * it answers; TearDown undoes this in reverse. Raw requests go through a Connection, whose replies
 * are parsed by read_reply. Bytes received beyond one reply are carried in the connection's
 * pending buffer, so replies must be read in the order the requests were sent.
 */
#include "service_fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "app/routes.h"
#include "engine/store/environment.h"

namespace velatone::testing {

std::string RawReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {

// Reads what is there within `ms`; false on end of stream or timeout.
bool read_some(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

RawReply read_reply(int fd, std::string& pending, int wait_ms, bool head) {
  RawReply r;
  std::string data = std::move(pending);
  pending.clear();
  size_t head_end;
  // Leftover bytes are searched first, so a reply that already arrived whole needs no read.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_some(fd, data, 3000)) throw std::runtime_error("no reply head: " + data);
  std::string lines = data.substr(0, head_end);
  size_t line_end = lines.find("\r\n");
  std::string status_line = lines.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the eight-character version and a
  // space.
  r.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? lines.size() : line_end + 2;
  while (pos < lines.size()) {
    size_t next = lines.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no CRLF of its own.
    if (next == std::string::npos) next = lines.size();
    std::string line = lines.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(line.substr(0, colon), value);
    pos = next + 2;
  }
  std::string rest = data.substr(head_end + 4);
  // A reply to HEAD may declare a length but sends no body; waiting for one would time out and
  // throw.
  size_t length = r.headers.count("Content-Length") && !head ? std::stoul(r.header("Content-Length")) : 0;
  while (rest.size() < length)
    if (!read_some(fd, rest, 3000)) throw std::runtime_error("reply body cut short");
  r.body = rest.substr(0, length);
  // Closed: the next read sees the end of the stream.
  pending = rest.substr(length);
  pollfd p{fd, POLLIN, 0};
  if (pending.empty() && poll(&p, 1, wait_ms) > 0) {
    char c;
    // Peeking leaves the byte in the socket for the next reply; a result of 0 means end of stream.
    r.closed = ::recv(fd, &c, 1, MSG_PEEK) == 0;
  }
  return r;
}

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("cannot send");
    done += static_cast<size_t>(n);
  }
}

void ServiceTest::SetUp() {
  EngineTest::SetUp();
  engine::Environment e = engine::env();
  e.root = root_.path();
  engine::install_environment(e);
  service = std::make_unique<app::Service>(app::addresses_for(0), app::route_table());
  // Binding precedes the thread because client() needs the port that port() reports.
  ASSERT_TRUE(service->bind());
  thread_ = std::thread([this] { service->listen(); });
  // Ready once a request is answered.
  for (int i = 0; i < 200; ++i) {
    httplib::Client c = client();
    if (c.Get("/api/version")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the service did not answer";
}

void ServiceTest::stop_service() {
  if (service) service->stop();
  // After a join the thread is no longer joinable, so TearDown can call this again after a test
  // did.
  if (thread_.joinable()) thread_.join();
}

void ServiceTest::TearDown() {
  // The thread uses the service until listen() returns, so it must be joined before the reset.
  stop_service();
  service.reset();
  EngineTest::TearDown();
}

httplib::Client ServiceTest::client() const {
  httplib::Client c("127.0.0.1", port());
  c.set_read_timeout(10, 0);
  return c;
}

RawReply ServiceTest::raw(const std::string& method, const std::string& target, const std::string& headers,
                          const std::string& body, bool with_host, int wait_ms) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (with_host) req += "Host: " + host() + "\r\n";
  req += headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  Connection c(port());
  c.send(req);
  return c.reply(wait_ms);
}


}  // namespace velatone::testing
