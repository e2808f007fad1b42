// Waiting for the backend to answer before the editor page is loaded, and
// telling our backend apart from another program that holds its port.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velatone::host {

// Whether `body` is the backend's recording state: a JSON object whose
// "recording" is a boolean and whose "seconds" is a number.
bool is_recording_state(const std::string& body);

enum class PortOwner { none, child, other };

// Who listens on 127.0.0.1:`port` (or on the wildcard address, which also
// takes those connections): none, the process `pid`, or another process.
// The listeners come from the kernel's socket diagnostics (for "/proc"),
// else from proc_root/"net"/"tcp" and "tcp6"; their holder from
// proc_root/<pid>/"fd".
PortOwner port_owner(int pid, int port, const std::filesystem::path& proc_root = "/proc");

enum class Readiness {
  ready,        // our child answered with its recording state
  foreign,      // another program holds the port
  no_answer,    // our child listens but never answered
  not_started,  // nothing listens: the child ended or never bound the port
};

struct ReadinessWait {
  // One GET of "api/record": the body, or none when the request failed.
  std::function<std::optional<std::string>()> probe;
  std::function<bool()> child_running;
  std::function<PortOwner()> owner;
  std::function<void(double seconds)> sleep;
  int tries = 120;
  double interval = 0.25;
};

// Tries until the child answers or another listener is seen; sleeps after
// every failed try, the last one included. A try is sent only while the
// port's listener is the child's, so no probe reaches another program; the
// tries end early once the child has ended. After the last try the port's
// listener tells the outcome.
Readiness wait_for_backend(const ReadinessWait& wait);

// The body of a GET of `url`, whatever its status; none when the request
// fails. `timeout` in seconds, 0 for none.
std::optional<std::string> http_get(const std::string& url, long timeout);

}  // namespace velatone::host
