#pragma once
// Where a server of the controller listens: [ADDRESS:]PORT, ADDRESS an IPv4
// address, a name or [IPv6], loopback when none is given; PORT 0 picks a
// free one.

#include <string>

namespace controller {

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

// Throws StartupError naming the option.
ListenAddress parse_listen_address(const std::string& option, const std::string& text);

}  // namespace controller
