/*
 * Hooks into curl just after a connection is made and lets the request go out only when the kernel
 * reports the server end as held by this process's effective user; an owner that cannot be told
 * counts as a refusal.
 */
#include "common/own_server.h"

#include <unistd.h>

#include "common/peer_owner.h"

namespace velatone {

namespace {

int check_connection(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto* check = static_cast<ServerCheck*>(user);
  try {
    auto owner = server_owner({server_ip ? server_ip : "", server_port}, {local_ip ? local_ip : "", local_port},
                              check->wait);
    if (owner && *owner == geteuid()) return CURL_PREREQFUNC_OK;
    check->reason = owner ? "the server end of the connection belongs to another local user"
                          : "the owner of the server end of the connection cannot be told";
  } catch (...) {
    // An exception must not unwind through curl's C code, so it ends as a refusal.
    check->reason = "the owner of the server end of the connection cannot be told";
  }
  check->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

void only_own_server(CURL* curl, ServerCheck& check) {
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, check_connection);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &check);
}

}  // namespace velatone
