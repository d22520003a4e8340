#pragma once
// What one client may hold of the web page's server.

#include <chrono>
#include <cstddef>

namespace controller::web {

struct ConnectionLimits {
  // For the whole of a request, header and body, from when it may start.
  std::chrono::milliseconds request{5000};
  // Between two requests on one connection.
  std::chrono::milliseconds idle{5000};
  // Connections kept open between requests at any one time.
  int most_idle = 4;
  // Requests on one connection before it is closed.
  int most_requests = 100;
  // Workers: each serves one connection at a time.
  std::size_t workers = 16;
};

}  // namespace controller::web
