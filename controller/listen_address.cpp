#include "controller/listen_address.h"

#include "controller/number_text.h"
#include "controller/startup_error.h"

namespace controller {

ListenAddress parse_listen_address(const std::string& option, const std::string& text) {
  ListenAddress address;
  const auto colon = text.rfind(':');
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (!host.empty()) address.host = host;
  }
  const auto number = integer_from(port, 0, 65535);
  if (!number)
    throw StartupError(option + " takes [ADDRESS:]PORT with PORT 0 to 65535, not \"" + text + "\"");
  address.port = static_cast<int>(*number);
  return address;
}

}  // namespace controller
