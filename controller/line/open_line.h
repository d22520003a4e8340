#pragma once
// The line that a unit's line options describe: RTU on a serial port or over
// TCP to a serial device server, or Modbus TCP.

#include <memory>

#include "controller/command_line.h"
#include "controller/line/line.h"

namespace controller {

// default_baud: the device's own line speed, where the options give none.
// Throws StartupError for settings the line refuses and a host name that
// does not resolve.
std::unique_ptr<Line> open_line(const LineOptions& options, int default_baud);

}  // namespace controller
