#pragma once
// The web page's HTTP server with its connections held in check, so that a
// few slow or idle clients cannot take every worker from the others. The
// library gives a time limit for each read only, which a client sending a
// byte a second never reaches, and keeps a worker on each idle keep-alive
// connection; this server reads each connection itself:
// - a request must arrive whole within a time limit from the connection's
//   start or from the end of the request before it;
// - a connection idle between requests is closed after a while, at once
//   when as many others are idle already;
// - anything but GET and HEAD is answered 405 without its body being read,
//   and the connection closed.

#include <httplib.h>

#include <atomic>

#include "controller/web/connection_limits.h"

namespace controller::web {

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ConnectionLimits& limits);

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits for a request to start on the connection, as an idle one; false
  // when none did in time or too many others are idle.
  bool AwaitNextRequest(class DeadlineStream& stream);

  const ConnectionLimits limits_;
  std::atomic<int> idle_{0};
};

}  // namespace controller::web
