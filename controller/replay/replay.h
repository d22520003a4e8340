#pragma once
// kivrel-host replay: plays the blocks a history holds back through the
// device, its rule file and configuration, as fast as the machine allows,
// and lists the alarm changes and analog reports that come out, or how they
// differ from the recorded ones.

#include <iosfwd>
#include <string>
#include <vector>

#include "controller/command_line.h"
#include "controller/outputs/history_readers.h"

namespace controller {

struct ReplayOptions {
  std::string file;
  HistoryRange range;  // device_id: --unit
  RunOptions run;      // the units, rules and outputs
  bool compare = false;
  bool json = false;
  bool quiet = false;
};

// Throws StartupError naming the offending argument.
ReplayOptions parse_replay(const std::vector<std::string>& args);
std::string replay_help_text();

// Returns the exit status; errors go to the log.
int run_replay(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace controller
