#pragma once
// Everything the controller needs to know about one unit, from the single-unit
// flags or from one entry of a --units file.

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/command_line.h"
#include "controller/notify/targets.h"

namespace controller {

struct UnitConfig {
  unsigned device_id = 1;
  LineOptions line;
  int slave = 1;
  double timeout_seconds = 1.0;
  int retries = 2;  // a failed request is sent again this many times at most
  Json::Value config{Json::objectValue};
  std::string plugin;
  std::string snapshot;
  std::string cache;
};

// Units on the same line share one connection; this names the line.
std::string line_name(const LineOptions& line);
// Whether the options describe the same line, with the same settings.
bool same_line(const LineOptions& a, const LineOptions& b);

// The units of a run and the settings for all of them, from the command line
// and the units file, which is read once.
struct RunUnits {
  std::vector<UnitConfig> units;
  // The MQTT settings: the "mqtt" object of the units file, each overridden by
  // its flag on the command line.
  mqtt::MqttOptions mqtt;
  // The notification targets: the units file's "notify" list, and --notify.
  std::vector<notify::Target> notify;
  // The folder holding the devices' ini/: --rules-dir, else the units file's
  // "rules_dir", else empty for the working directory.
  std::string rules_dir;
  // The SNMP subagent's AgentX socket: --snmp, else the units file's
  // "snmp" object; none: no subagent.
  std::optional<std::string> snmp;
};

// Plugin paths left empty mean default_plugin.
RunUnits run_units_of(const RunOptions& options, const std::string& default_plugin);

// The units' snapshot files, named from the working directory, named from
// the root, for a write while the working directory is elsewhere.
void make_unit_paths_absolute(RunUnits& run);

}  // namespace controller
