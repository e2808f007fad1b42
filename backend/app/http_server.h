// The service's HTTP server: cpp-httplib's, with a listen queue as long as
// the system allows and accepted connections that no program this process
// starts can inherit.
#pragma once

#include <httplib.h>

namespace velatone::app {

class HttpServer : public httplib::Server {
 public:
  // bind_to_port / bind_to_any_port on `host`, then the listen queue set to
  // SOMAXCONN (the kernel caps it at net.core.somaxconn). Port 0 picks a
  // free port. Answers the port bound, or -1.
  int bind_listening(const std::string& host, int port);

 private:
  // Marks the accepted socket close-on-exec, then serves it as the library
  // does.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace velatone::app
