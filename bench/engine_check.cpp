// What checking that the backend is our own costs each part upload: the
// port's listener read from /proc (port_owner, before every try), the owner
// of the server end of the upload's connection (server_owner, once per
// connection), and a whole small upload through curl with and without the
// connection check. A timing program: prints medians in microseconds.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/own_server.h"
#include "common/peer_owner.h"
#include "core/readiness.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double micros_of(const std::function<void()>& step, int count) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    step();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(micros);
}

size_t drop(char*, size_t size, size_t count, void*) { return size * count; }

// One POST of `body` on a new connection, as the uploader sends a part.
void post(const std::string& url, const std::string& body, bool checked) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop);
  velatone::ServerCheck check;
  if (checked) velatone::only_own_server(curl, check);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
}

}  // namespace

int main() {
  httplib::Server server;
  server.Post("/api/upload-recording", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id": "0123456789"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  // The listener check: this process holds the listener, as the backend
  // child holds the real one.
  double listener = micros_of(
      [&] {
        if (velatone::host::port_owner(getpid(), port) != velatone::host::PortOwner::child)
          throw std::runtime_error("the listener was not found");
      },
      2000);
  std::printf("listener of the port (port_owner): median %.1f us\n", listener);

  // The connection check on a live, accepted connection.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no connection");
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size);
  const velatone::Endpoint at{"127.0.0.1", port}, local{"127.0.0.1", ntohs(mine.sin_port)};
  // The server accepts it on its own thread.
  if (!velatone::server_owner(at, local, std::chrono::seconds(5))) throw std::runtime_error("not accepted");
  double connection = micros_of(
      [&] {
        if (velatone::server_owner(at, local, std::chrono::milliseconds(0)) != geteuid())
          throw std::runtime_error("the owner was not found");
      },
      5000);
  std::printf("owner of the upload connection's server end (server_owner): median %.1f us\n", connection);
  close(client);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/upload-recording";
  const std::string part(64 * 1024, 'w');
  // Checked and unchecked uploads take turns, so a change in the machine's
  // load falls on both alike.
  std::vector<double> plain, checked;
  for (int i = 0; i < 1000; ++i) {
    bool check = i % 2 == 1;
    auto t0 = Clock::now();
    post(url, part, check);
    (check ? checked : plain).push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("64 kB upload on a new connection: median %.1f us unchecked, %.1f us with the connection check\n",
              median(plain), median(checked));
  std::printf("per-upload check (listener + connection's server end): %.1f us\n", listener + connection);
  server.stop();
  serving.join();
  return 0;
}
