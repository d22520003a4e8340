#pragma once

#include "controller/command_line.h"

namespace controller {

// Loads the plug-ins, initialises the units and polls them until done;
// returns the exit status. Throws StartupError for a fault found before
// anything was written. The program is to end when it returns: the units
// and plug-ins are left for the end of the process to take back.
int run(const RunOptions& options);

}  // namespace controller
