// What keeps the engine serving while the window runs: the listening
// sockets the host holds for its whole life and hands to every engine it
// starts, the rule that limits restarts, and the health probe that tells a
// hung engine from a slow one. The application (app.h) drives them; the
// readiness wait, the engine gate and the part uploads see the engine only
// through it.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/readiness.h"

namespace velatone::host {

// The environment variable that tells the engine how many listening sockets
// it was handed, from descriptor 3 on.
inline constexpr const char* kListenFdsVariable = "TALLOWMERE_LISTEN_FDS";
// The environment variable that names the engine's end of its page channel
// (PageChannel), handed after the listening sockets.
inline constexpr const char* kPageFdVariable = "TALLOWMERE_PAGE_FD";

// 127.0.0.1:port and, where the machine has IPv6 loopback, [::1]:port
// (IPV6_V6ONLY), each with SO_REUSEADDR, listening and close-on-exec, kept
// at descriptors above 9 so that handing them to 3 and 4 never overwrites
// one with the other. Port 0 takes a free port (the IPv6 socket then takes
// the same one).
class ListenSockets {
 public:
  // Throws std::system_error (std::errc::address_in_use when another
  // program holds the port).
  static ListenSockets open(int port);
  ListenSockets(ListenSockets&& other) noexcept;
  ListenSockets& operator=(ListenSockets&& other) noexcept;
  ~ListenSockets();

  // IPv4 first.
  const std::vector<int>& fds() const { return fds_; }
  // Closes this process's copies (the window ends); fds() then holds -1.
  void close_all();
  int port() const { return port_; }
  // Who listens on the IPv4 loopback port: `child_running` ? child : none
  // when every listener is one of these sockets, other when any is not.
  PortOwner owner(bool child_running) const;

 private:
  ListenSockets() = default;
  std::vector<int> fds_;
  std::vector<unsigned long> inodes_;
  int port_ = 0;
};

// Up to `limit` restarts within `window`; older ones are forgotten. Each
// restart waits a pause that doubles with every earlier one still counted
// (1, 2, 4 s by default), so that a passing fault does not use them up.
class RestartRule {
 public:
  explicit RestartRule(int limit = 3, std::chrono::steady_clock::duration window = std::chrono::minutes(10),
                       std::chrono::steady_clock::duration first_pause = std::chrono::seconds(1))
      : limit_(limit), window_(window), first_pause_(first_pause) {}
  // Counts a restart at `now` and answers the pause to wait before it, or
  // answers none when the limit is reached (nothing counted).
  std::optional<std::chrono::steady_clock::duration> allow(std::chrono::steady_clock::time_point now);
  // Restarts counted within the window before `now`.
  int used(std::chrono::steady_clock::time_point now);
  void reset() { times_.clear(); }

 private:
  int limit_;
  std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::duration first_pause_;
  std::deque<std::chrono::steady_clock::time_point> times_;
};

struct HealthWatch {
  // One light request; true when any answer came.
  std::function<bool()> probe;
  // True ends the watch (the engine was replaced, the window ends).
  std::function<bool()> stop;
  // Sleeps between probes; may return early when `stop` changes.
  std::function<void(double seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  double interval = 3;     // seconds between probes
  double hung_after = 30;  // seconds without any answer
};

// What the page needs of an engine's start, as the engine tells it over
// its page channel: the engine's public key (130 hexadecimal digits, the
// uncompressed point), the page key and the start's page token (64 each).
struct PageSecrets {
  std::string engine, key, page;
};

// A local stream socket pair over which an engine tells the window its
// PageSecrets, so that they never have to be written to disk. Both ends are
// close-on-exec; the engine's end lies above descriptor 9, so that handing
// it over after the listening sockets never overwrites one of them.
class PageChannel {
 public:
  // Throws std::system_error.
  static PageChannel open();
  PageChannel() = default;
  PageChannel(PageChannel&& other) noexcept;
  PageChannel& operator=(PageChannel&& other) noexcept;
  ~PageChannel();

  int window_end() const { return window_; }
  int engine_end() const { return engine_; }
  // Closes this process's copy of the engine's end, once handed over: the
  // window then reads the end of the message when the engine closes its own.
  void close_engine_end();

 private:
  int window_ = -1;
  int engine_ = -1;
};

// Reads the engine's message from the window's end `fd` until it holds one
// JSON object, the engine closes its end, or `limit` passes. None when
// nothing came, or what came is not PageSecrets of the right forms.
std::optional<PageSecrets> read_page_secrets(int fd, std::chrono::milliseconds limit);

// Probes until `stop` holds (false) or until no probe has been answered for
// hung_after seconds, counted from the start of the watch (true: hung).
bool watch_until_hung(const HealthWatch& watch);

}  // namespace velatone::host
