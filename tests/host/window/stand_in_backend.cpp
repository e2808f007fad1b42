// A stand-in for the backend in window tests: serves the recording state
// and a small page on 127.0.0.1:5173 and ends with its parent, like the real
// one in "--server-only" mode. Exits 1 when the port is taken.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

int main() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 0;
  httplib::Server server;
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get("/api/record", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"recording": false, "seconds": 0})", "application/json");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>stand-in</title><body>page</body><script>"
        "addEventListener('load', function () { window.webkit.messageHandlers.native.postMessage({cmd: 'ready'}); });"
        "</script>",
        "text/html");
  });
  // Exports: one that arrives whole, one whose connection breaks midway.
  server.Get("/export/whole", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"Talk.txt\"");
    res.set_content("new transcript", "text/plain");
  });
  server.Get("/export/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"Talk.txt\"");
    res.set_content_provider(1000000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection ends after the first piece
      std::string piece(1000, 'x');
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  if (!server.bind_to_port("127.0.0.1", 5173)) return 1;
  server.listen_after_bind();
  return 1;
}
