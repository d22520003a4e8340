#pragma once
// The controller's web page: a read-only HTTP server on a thread pool of its
// own (--http). It reads copies of the status board and, for the plots, the
// history through a connection of its own, so the pollers never wait for it.
// Anything but GET (and HEAD) is refused with 405, unknown paths with 404,
// an oversized address with 414; a slow or idle client is closed
// after a time limit (controller/web/guarded_server.h).

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "controller/listen_address.h"
#include "controller/outputs/status_board.h"
#include "controller/web/connection_limits.h"

namespace controller::web {

class GuardedServer;

class WebServer {
 public:
  // Binds at once (port 0 picks a free one) and serves until destroyed;
  // throws StartupError when the address cannot be bound. `history`: the
  // history file for the plots, empty for none; `clock`: the local time the
  // plots end at; `limits`: what one client may hold.
  using Clock = std::function<LocalTime()>;
  WebServer(const StatusBoard& board, const ListenAddress& address, std::string history,
            Clock clock = local_clock, const ConnectionLimits& limits = {});
  static LocalTime local_clock();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // http://HOST:PORT/
  std::string url() const;

 private:
  void Route();
  // The unit's plots as SVG; empty without a history.
  std::string Plots(unsigned device_id, const std::string& span) const;

  const StatusBoard& board_;
  const std::string history_;
  const Clock clock_;
  ListenAddress address_;
  std::unique_ptr<GuardedServer> server_;
  std::thread thread_;
};

}  // namespace controller::web
