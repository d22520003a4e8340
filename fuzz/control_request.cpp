// One line on the control socket, answered as the controller answers it:
// whatever comes, the reply is one line of JSON that says "ok" or why not.
// Commands find no line here and come back not sent at once.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "controller/control/control_service.h"
#include "controller/input_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static controller::CommandRouter no_lines;
  static const controller::StatusBoard board({1}, controller::LocalTime(), true);
  static controller::ControlService service(no_lines, board);
  const std::string reply = service.Reply(std::string(reinterpret_cast<const char*>(data), size));
  Json::Value parsed;
  std::string reason;
  if (reply.find('\n') != std::string::npos || !controller::parse_json(reply, parsed, reason) ||
      !parsed.isObject() || !parsed["ok"].isBool())
    throw std::logic_error("not a reply line: " + reply);
  return 0;
}
