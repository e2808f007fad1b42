// The service's HTTP server over loopback: connections whose admission is
// put off are settled on a thread of their own, a batch at a time, while
// the accepting thread goes on.
#include "app/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/listeners.h"
#include "service_fixture.h"
#include "support/wait.h"

namespace velatone::app {
namespace {

// What the server sends on `fd` before it closes it: "" when it closed
// without a byte; "(open)" when it is still open after 30 s.
std::string until_closed(int fd) {
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
    if (n < 0) return errno == ECONNRESET ? got : "(open)";
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(HttpServer, PutOffConnectionsAreSettledOffTheAcceptingThread) {
  auto listeners = bind_loopback(0);
  ASSERT_TRUE(listeners);
  HttpServer server;
  server.Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("served", "text/plain"); });
  std::atomic<int> admitted{0};
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<size_t> batches;
  auto admit = [&](int) {
    ++admitted;
    return HttpServer::Admission::later;
  };
  // The first batch waits until the test releases it and is served; later
  // ones are refused.
  auto settle = [&](const std::vector<int>& socks) {
    std::unique_lock lock(mutex);
    batches.push_back(socks.size());
    const bool first = batches.size() == 1;
    if (first) released.wait(lock, [&] { return release; });
    return std::vector<bool>(socks.size(), first);
  };
  std::thread serving([&] { server.serve(listeners->fds, admit, settle); });
  auto batches_seen = [&] {
    std::lock_guard lock(mutex);
    return batches.size();
  };

  testing::Connection first(listeners->port);
  ASSERT_TRUE(testing::wait_until([&] { return batches_seen() == 1; }));
  // The accepting thread takes the next connections while the first is
  // being settled.
  testing::Connection second(listeners->port), third(listeners->port);
  EXPECT_TRUE(testing::wait_until([&] { return admitted == 3; }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  first.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  testing::RawReply reply = first.reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "served");
  // Those put off meanwhile are settled together, and refused ones are
  // closed without a byte.
  EXPECT_EQ(until_closed(second.fd()), "");
  EXPECT_EQ(until_closed(third.fd()), "");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(batches, (std::vector<size_t>{1, 2}));
  }
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace velatone::app
