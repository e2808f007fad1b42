// The listening sockets the service serves on: handed to it by the window
// that started it (which keeps the port for its whole life, whatever
// happens to this process), or bound here when it runs alone.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velatone::app {

// The environment variable that names how many listening sockets were
// handed over, as descriptors 3, 4, ...
inline constexpr const char* LISTEN_FDS_VARIABLE = "TALLOWMERE_LISTEN_FDS";

struct Listeners {
  std::vector<int> fds;  // listening TCP sockets, close-on-exec
  int port = 0;          // the port they all listen on
};

// A handed socket, or the variable naming them, that cannot be served on.
class BadListeners : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sockets named by TALLOWMERE_LISTEN_FDS: descriptors 3 up to 3 + count
// - 1, each checked to be a listening TCP socket bound to a loopback
// address, all on one port; each is made close-on-exec and the variable is
// unset, so no program this process starts inherits them. None when the
// variable is not set; BadListeners (with a message for stderr) when it or
// a socket is not as described.
std::optional<Listeners> handed_listeners();

// The environment variable that names the descriptor of a local stream
// socket over which the window that started this process learns what its
// page needs of this start (tell_window), so that nothing of it has to be
// written to the data folder's disk.
inline constexpr const char* PAGE_FD_VARIABLE = "TALLOWMERE_PAGE_FD";

// The socket named by TALLOWMERE_PAGE_FD, made close-on-exec, the variable
// unset. None when the variable is not set; BadListeners when it does not
// name a local stream socket above descriptor 2.
std::optional<int> handed_page_channel();

// Sends `text` over the channel and closes it. A window that went away
// meanwhile is no fault.
void tell_window(int fd, const std::string& text);

// Binds and listens on 127.0.0.1:`port` and [::1]:`port` (IPv6 only), or
// on 127.0.0.1 alone when the machine has no IPv6 loopback; SO_REUSEADDR
// only, so an address in use fails. Port 0 picks a free port, the same on
// both. None when either address cannot be bound.
std::optional<Listeners> bind_loopback(int port);

// Closes the descriptors of `listeners` (this process's copies only).
void close_listeners(Listeners& listeners);

}  // namespace velatone::app
