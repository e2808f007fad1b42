// Built with -fno-access-control: the library keeps its own serving of an
// accepted connection private, and the override below hands the connection
// on to it after marking the socket.
#include "app/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace velatone::app {

int HttpServer::bind_listening(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = bind_to_any_port(host);
    if (bound <= 0) return -1;
  } else if (!bind_to_port(host, port)) {
    return -1;
  }
  // The library listens with a queue of 5; a second listen() on the bound
  // socket only changes the queue's length.
  ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  fcntl(sock, F_SETFD, FD_CLOEXEC);
  return httplib::Server::process_and_close_socket(sock);
}

}  // namespace velatone::app
