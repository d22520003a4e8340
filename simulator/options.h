#pragma once
// kivrel-sim's command line.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simulator/faults.h"
#include "simulator/line_timing.h"
#include "simulator/point_text.h"

namespace sim {

enum class Listen { Tcp, Rtu, Pty, RtuTcp };

struct Options {
  bool help = false;
  bool version = false;
  Listen listen = Listen::Pty;
  std::string tcp_host;
  std::string tcp_port;
  std::string rtu_device;
  LineFormat line;  // the serial line's settings; its baud also paces --line-speed
  std::optional<long> line_speed;
  bool echo = false;  // the line repeats every request, as a half-duplex adapter hears itself
  std::vector<int> slaves{1};  // the units on the line, each with its own state
  std::vector<PointValue> pins;
  std::vector<PointValue> write_answers;  // registers that take and answer another value
  std::string scenario_file;
  bool marked_values = false;
  // Fault options in command-line order, each for the units it names (none:
  // every unit).
  struct FaultRule {
    std::vector<int> slaves;
    std::function<void(FaultSettings&)> apply;
  };
  std::vector<FaultRule> fault_rules;
};

// The faults of unit `slave`: the rules that name it, or no unit, in order.
// Each unit draws its random faults from its own seed.
FaultSettings faults_for(const Options& options, int slave);

// Throws std::invalid_argument with a message for the user.
Options parse_options(int argc, char** argv);
std::string help_text();

}  // namespace sim
