#pragma once
// The command line of kivrel-host, as plain values.

#include <optional>
#include <string>
#include <vector>

#include "controller/ioctl_command.h"
#include "controller/log.h"
#include "controller/mqtt/broker_options.h"

namespace controller {

// How one line is reached; the serial settings apply to the serial line,
// also the one behind a serial device server (--rtu-tcp).
struct LineOptions {
  std::string rtu_device;   // empty: not a serial line
  std::optional<int> baud;  // none: the device's own line speed
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  std::string tcp_host;  // empty: not a TCP line
  std::string tcp_port;
  bool rtu_over_tcp = false;  // RTU frames to a serial device server at tcp_host
};

// The most times a request is sent again.
inline constexpr int kMostRetries = 10;

// The addresses a unit on a Modbus line can have: 0 is the broadcast, and
// 248 to 255 are reserved.
inline constexpr int kLeastUnitAddress = 1;
inline constexpr int kMostUnitAddress = 247;

struct RunOptions {
  LineOptions line;
  bool line_given = false;
  int slave = 1;
  double timeout_seconds = 1.0;
  int retries = 2;
  double connect_timeout_seconds = 30.0;  // with --cycles only
  double interval_seconds = 5.0;
  std::optional<long long> cycles;  // none: until SIGINT or SIGTERM
  std::string config;
  unsigned device_id = 1;
  std::string plugin;  // empty: kivrel.so beside the program
  std::string snapshot;
  bool snapshot_sync = true;  // each snapshot file on the disk before it replaces the old
  std::string trace;
  std::string history;
  double history_keyframe_minutes = 60;     // a unit's whole block at least this often
  std::optional<double> history_keep_days;  // none: the history keeps everything
  // The rows that wait while the history cannot be written; none: the default.
  std::optional<double> history_backlog_mib;
  std::string control;  // the control socket; empty: none
  std::string status;
  std::string http;                   // [ADDRESS:]PORT of the web page; empty: none
  std::string modbus_server;          // [ADDRESS:]PORT of the Modbus TCP view; empty: none
  bool modbus_server_writes = false;  // the view takes writes as commands
  long long offline_after = 3;        // consecutive failed cycles
  std::vector<IoctlCommand> ioctls;
  std::string cache;
  std::string units;
  std::string rules_dir;  // empty: the working directory, or the units file's "rules_dir"
  log::Level log_threshold = log::Level::Info;
  mqtt::MqttOptions mqtt;  // also from the --units file; checked when the run starts
  std::string notify;      // one notification target as a JSON object; empty: none
  // The master agent's AgentX socket of the SNMP subagent; none: no
  // subagent, unless the --units file asks for one.
  std::optional<std::string> snmp;
};

struct HistoryOptions {
  std::string file;
  bool json = false;
};

struct CommandLine {
  enum class Action { Run, History, Help, HistoryHelp, Version, Ctl, Replay, Values };
  Action action = Action::Run;
  RunOptions run;
  HistoryOptions history;
  std::vector<std::string> words;  // the words after ctl, replay or values
};

// Throws StartupError with a message naming the offending argument.
CommandLine parse_command_line(int argc, const char* const* argv);

std::string help_text();
std::string history_help_text();

}  // namespace controller
