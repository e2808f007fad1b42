// Transfers to our own backend over loopback: a connection whose server end
// is not a socket of the user who runs this process gets no byte of the
// request.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace velatone {

struct ServerCheck {
  bool refused = false;  // the check stopped the transfer
  std::string reason;    // why, for the log
  // How long a connection the server has not accepted yet is waited for.
  std::chrono::milliseconds wait{2000};
};

// Checks every connection of `curl` once it is made, before the request is
// sent (server_owner must be this process's effective user); a refused one
// ends the transfer with CURLE_ABORTED_BY_CALLBACK and check.refused set.
// `check` must outlive the transfer.
void only_own_server(CURL* curl, ServerCheck& check);

}  // namespace velatone
