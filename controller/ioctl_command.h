#pragma once
// A command handed to the device with --ioctl: CODE[:PAYLOAD], or a command
// by name ("off", "supply-temp 22.5", ...).

#include <string>

#include "controller/control/named_command.h"

namespace controller {

using IoctlCommand = NamedCommand;

// PAYLOAD is hex:0a1b..., text:..., json:{...} or u16:3502,245 (16-bit words,
// little-endian). Throws StartupError naming what is wrong.
IoctlCommand parse_ioctl(const std::string& argument);

}  // namespace controller
