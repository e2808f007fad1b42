// One HTTP POST to the backend over loopback, as the host's support report
// sends it.
#pragma once

#include <optional>
#include <string>

namespace velatone::host {

struct HttpReply {
  bool sent = false;       // a reply arrived
  long status = 0;
  std::string body;
  std::optional<std::string> report_id;  // the "X-Report-Id" header
  std::string error;       // why nothing arrived
};

// Sends `body` with the given content type; waits up to `timeout` seconds.
// Nothing is sent over a connection whose server end is not this user's
// (only_own_server).
HttpReply http_post(const std::string& url, const std::string& body, const std::string& content_type, long timeout);

}  // namespace velatone::host
