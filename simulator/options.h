#pragma once
// kivrel-sim's command line.

#include <optional>
#include <string>
#include <vector>

#include "simulator/faults.h"
#include "simulator/line_timing.h"
#include "simulator/point_text.h"

namespace sim {

enum class Listen { Tcp, Rtu, Pty };

struct Options {
  bool help = false;
  Listen listen = Listen::Pty;
  std::string tcp_host;
  std::string tcp_port;
  std::string rtu_device;
  LineFormat line;  // the serial line's settings; its baud also paces --line-speed
  std::optional<long> line_speed;
  int slave = 1;
  std::vector<PointValue> pins;
  std::string scenario_file;
  FaultSettings faults;
};

// Throws std::invalid_argument with a message for the user.
Options parse_options(int argc, char** argv);
std::string help_text();

}  // namespace sim
