// A stand-in for the backend in window tests: serves the recording state, a
// small page and two exports, like the real one in "--server-only" mode,
// and ends with its parent. It serves on the listening sockets the window
// hands it (descriptors from 3, their count in TALLOWMERE_LISTEN_FDS), else
// on 127.0.0.1:5173 bound by itself; exits 1 when that port is taken.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* kPage =
    "<!doctype html><title>stand-in</title><body>page<input id='typed'></body><script>"
    "addEventListener('load', function () { window.webkit.messageHandlers.native.postMessage({cmd: 'ready'}); });"
    "</script>";

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void reply(int fd, const std::string& type, const std::string& body, const std::string& extra = "") {
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n" + extra + "Connection: close\r\n\r\n" + body);
}

// One request per connection; the body of a request is not needed.
void serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t space = request.find(' ');
  std::size_t end = space == std::string::npos ? space : request.find_first_of(" ?", space + 1);
  std::string path = end == std::string::npos ? "" : request.substr(space + 1, end - space - 1);
  const std::string attachment = "Content-Disposition: attachment; filename=\"Talk.txt\"\r\n";
  if (path == "/api/record") {
    reply(fd, "application/json", R"({"recording": false, "seconds": 0})");
  } else if (path == "/") {
    reply(fd, "text/html", kPage);
  } else if (path == "/export/whole") {
    reply(fd, "text/plain", "new transcript", attachment);
  } else if (path == "/export/broken") {
    // Announces more than it sends, then the connection ends.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n" + attachment +
                     "\r\n" + std::string(1000, 'x'));
  } else {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  shutdown(fd, SHUT_WR);
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
}

}  // namespace

int main() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 0;
  std::vector<int> listeners;
  if (const char* handed = std::getenv("TALLOWMERE_LISTEN_FDS")) {
    for (int i = 0; i < std::atoi(handed); ++i) listeners.push_back(3 + i);
  } else {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(5173);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return 1;
    listeners.push_back(fd);
  }
  std::vector<pollfd> polled;
  for (int fd : listeners) polled.push_back({fd, POLLIN, 0});
  for (;;) {
    if (poll(polled.data(), polled.size(), -1) < 0) continue;
    for (const pollfd& p : polled) {
      if (!(p.revents & POLLIN)) continue;
      int conn = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) std::thread(serve, conn).detach();
    }
  }
}
