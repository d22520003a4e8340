#pragma once
// kivrel-host ctl [--socket PATH] [--unit N] [--json] COMMAND...: a client of
// the control socket.
//   status | alarms | values | snapshot | a command by name
// Exit status: 0 when the command was acknowledged (or wrote nothing and
// succeeded) and for every answered query, 1 when the command was not
// acknowledged or the controller could not be reached, 2 for a bad command
// line or a request the controller refused.

#include <iosfwd>
#include <string>
#include <vector>

namespace controller {

// The socket a client uses when --socket is not given.
inline constexpr const char* kDefaultControlSocket = "/run/kivrel/control.sock";

// args: the words after "ctl".
int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string ctl_help_text();

}  // namespace controller
