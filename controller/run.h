#pragma once

#include "controller/command_line.h"

namespace controller {

// Loads the plug-ins, initialises the units and polls them until done;
// returns the exit status. Throws StartupError for a fault found before
// anything was written.
int run(const RunOptions& options);

}  // namespace controller
