#pragma once
// A command by name carried out for a front end (the control socket, the
// Modbus view): submitted to the unit's line, then waited for.

#include <atomic>
#include <optional>

#include "controller/control/named_command.h"
#include "controller/poller/command_queue.h"

namespace controller {

// The command's result; none when `stopping` was set before it came.
std::optional<CommandResult> perform_named_command(CommandRouter& commands, unsigned device_id,
                                                   NamedCommand named,
                                                   const std::atomic<bool>& stopping);

}  // namespace controller
