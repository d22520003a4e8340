#include "controller/command_line.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <set>

#include "controller/listen_address.h"
#include "controller/number_text.h"
#include "controller/option_word.h"
#include "controller/snmp/snmp_options.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

long long integer_of(const std::string& flag, const std::string& text, long long least,
                     long long most) {
  const auto value = integer_from(text, least, most);
  if (!value)
    refuse(flag, "\"" + text + "\" is not an integer from " + std::to_string(least) + " to " +
                     std::to_string(most));
  return *value;
}

double seconds_of(const std::string& flag, const std::string& text) {
  const auto value = seconds_from(text);
  if (!value) refuse(flag, "\"" + text + "\" is not a number of seconds");
  return *value;
}

// A number more than 0, fractions allowed.
double positive_of(const std::string& flag, const std::string& text, const char* unit) {
  const auto value = seconds_from(text);
  if (!value || *value <= 0)
    refuse(flag, "\"" + text + "\" is not a number of " + unit + " more than 0");
  return *value;
}

void set_host_and_port(const char* flag, RunOptions& options, const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    refuse(flag, "\"" + text + "\" is not HOST:PORT");
  integer_of(flag, text.substr(colon + 1), 1, 65535);
  options.line.tcp_host = text.substr(0, colon);
  options.line.tcp_port = text.substr(colon + 1);
  options.line_given = true;
}

void set_tcp(RunOptions& options, const std::string& text) {
  set_host_and_port("--tcp", options, text);
}

void set_rtu_tcp(RunOptions& options, const std::string& text) {
  set_host_and_port("--rtu-tcp", options, text);
  options.line.rtu_over_tcp = true;
}

void set_parity(RunOptions& options, const std::string& text) {
  if (text != "N" && text != "E" && text != "O") refuse("--parity", "must be N, E or O");
  options.line.parity = text[0];
}

using Setter = void (*)(RunOptions&, const std::string&);

struct Flag {
  const char* name;
  bool takes_value;
  bool one_unit;  // describes a single unit: not allowed with --units
  bool repeatable;
  Setter set;
  // The value may be left out: it is then the next word only when that is
  // not an option, and the setter gets "".
  bool value_optional = false;
};

const Flag kFlags[] = {
    {"--rtu", true, true, false,
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse("--rtu", "needs a device");
       o.line.rtu_device = v;
       o.line_given = true;
     }},
    {"--baud", true, true, false,
     [](RunOptions& o, const std::string& v) {
       o.line.baud = static_cast<int>(integer_of("--baud", v, 1, INT_MAX));
     }},
    {"--parity", true, true, false, set_parity},
    {"--data-bits", true, true, false,
     [](RunOptions& o, const std::string& v) {
       o.line.data_bits = static_cast<int>(integer_of("--data-bits", v, 5, 8));
     }},
    {"--stop-bits", true, true, false,
     [](RunOptions& o, const std::string& v) {
       o.line.stop_bits = static_cast<int>(integer_of("--stop-bits", v, 1, 2));
     }},
    {"--tcp", true, true, false, set_tcp},
    {"--rtu-tcp", true, true, false, set_rtu_tcp},
    {"--slave", true, true, false,
     [](RunOptions& o, const std::string& v) {
       o.slave = static_cast<int>(integer_of("--slave", v, kLeastUnitAddress, kMostUnitAddress));
     }},
    {"--timeout", true, true, false,
     [](RunOptions& o, const std::string& v) {
       o.timeout_seconds = seconds_of("--timeout", v);
       if (o.timeout_seconds <= 0) refuse("--timeout", "must be more than 0 seconds");
     }},
    {"--retries", true, true, false,
     [](RunOptions& o, const std::string& v) {
       o.retries = static_cast<int>(integer_of("--retries", v, 0, kMostRetries));
     }},
    {"--connect-timeout", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.connect_timeout_seconds = seconds_of("--connect-timeout", v);
       if (o.connect_timeout_seconds <= 0) refuse("--connect-timeout", "must be more than 0 seconds");
     }},
    {"--interval", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.interval_seconds = seconds_of("--interval", v);
     }},
    {"--cycles", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.cycles = integer_of("--cycles", v, 1, LLONG_MAX);
     }},
    {"--config", true, true, false,
     [](RunOptions& o, const std::string& v) { o.config = v; }},
    {"--device-id", true, true, false,
     [](RunOptions& o, const std::string& v) {
       o.device_id = static_cast<unsigned>(integer_of("--device-id", v, 0, UINT32_MAX));
     }},
    {"--plugin", true, true, false,
     [](RunOptions& o, const std::string& v) { o.plugin = v; }},
    {"--snapshot", true, true, false,
     [](RunOptions& o, const std::string& v) { o.snapshot = v; }},
    {"--snapshot-sync", true, false, false,
     [](RunOptions& o, const std::string& v) {
       if (v != "on" && v != "off") refuse("--snapshot-sync", "must be on or off");
       o.snapshot_sync = v == "on";
     }},
    {"--trace", true, false, false,
     [](RunOptions& o, const std::string& v) { o.trace = v; }},
    {"--history", true, false, false,
     [](RunOptions& o, const std::string& v) { o.history = v; }},
    {"--history-keyframe", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.history_keyframe_minutes = positive_of("--history-keyframe", v, "minutes");
     }},
    {"--history-keep", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.history_keep_days = positive_of("--history-keep", v, "days");
     }},
    {"--status", true, false, false,
     [](RunOptions& o, const std::string& v) { o.status = v; }},
    {"--control", true, false, false,
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse("--control", "needs a path");
       o.control = v;
     }},
    {"--http", true, false, false,
     [](RunOptions& o, const std::string& v) {
       parse_listen_address("--http", v);  // refused here, before anything starts
       o.http = v;
     }},
    {"--modbus-server", true, false, false,
     [](RunOptions& o, const std::string& v) {
       parse_listen_address("--modbus-server", v);  // refused here, before anything starts
       o.modbus_server = v;
     }},
    {"--modbus-server-writes", false, false, false,
     [](RunOptions& o, const std::string&) { o.modbus_server_writes = true; }},
    {"--offline-after", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.offline_after = integer_of("--offline-after", v, 1, LLONG_MAX);
     }},
    {"--ioctl", true, false, true,
     [](RunOptions& o, const std::string& v) { o.ioctls.push_back(parse_ioctl(v)); }},
    {"--cache", true, true, false,
     [](RunOptions& o, const std::string& v) { o.cache = v; }},
    {"--units", true, false, false,
     [](RunOptions& o, const std::string& v) { o.units = v; }},
    {"--rules-dir", true, false, false,
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse("--rules-dir", "needs a folder");
       o.rules_dir = v;
     }},
    {"--quiet", false, false, false,
     [](RunOptions& o, const std::string&) { o.log_threshold = log::Level::Warning; }},
    {"--verbose", false, false, false,
     [](RunOptions& o, const std::string&) { o.log_threshold = log::Level::Debug; }},
    {"--snmp", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.snmp = v.empty() ? std::string(snmp::kDefaultAgentxSocket) : v;
     },
     true},
    {"--mqtt", true, false, false, [](RunOptions& o, const std::string& v) { o.mqtt.url = v; }},
    {"--mqtt-ca", true, false, false,
     [](RunOptions& o, const std::string& v) { o.mqtt.ca_file = v; }},
    {"--mqtt-cert", true, false, false,
     [](RunOptions& o, const std::string& v) { o.mqtt.cert_file = v; }},
    {"--mqtt-key", true, false, false,
     [](RunOptions& o, const std::string& v) { o.mqtt.key_file = v; }},
    {"--mqtt-user", true, false, false,
     [](RunOptions& o, const std::string& v) { o.mqtt.user = v; }},
    {"--mqtt-password-file", true, false, false,
     [](RunOptions& o, const std::string& v) { o.mqtt.password_file = v; }},
    {"--mqtt-password", true, false, false,
     [](RunOptions&, const std::string&) {
       refuse("--mqtt-password",
              "a password is never given on the command line; use --mqtt-password-file FILE "
              "or the KIVREL_MQTT_PASSWORD variable");
     }},
    {"--mqtt-prefix", true, false, false,
     [](RunOptions& o, const std::string& v) { o.mqtt.prefix = v; }},
    {"--mqtt-commands", false, false, false,
     [](RunOptions& o, const std::string&) { o.mqtt.commands = true; }},
    {"--notify", true, false, false,
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse("--notify", "needs a target as a JSON object");
       o.notify = v;
     }},
    {"--mqtt-outbox", true, false, false,
     [](RunOptions& o, const std::string& v) { o.mqtt.outbox = v; }},
    {"--mqtt-outbox-max", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.mqtt.outbox_max = integer_of("--mqtt-outbox-max", v, 1, LLONG_MAX);
     }},
    {"--mqtt-state-every", true, false, false,
     [](RunOptions& o, const std::string& v) {
       o.mqtt.state_every_minutes =
           integer_of("--mqtt-state-every", v, 1, mqtt::kLongestStateEvery);
     }},
};

const Flag* flag_named(const std::string& name) {
  const auto found = std::find_if(std::begin(kFlags), std::end(kFlags),
                                  [&](const Flag& f) { return name == f.name; });
  return found == std::end(kFlags) ? nullptr : found;
}

bool is_serial_setting(const std::string& name) {
  return name == "--baud" || name == "--parity" || name == "--data-bits" || name == "--stop-bits";
}

void check_combination(const RunOptions& options, const std::set<std::string>& given) {
  const bool rtu = given.count("--rtu") != 0;
  const bool rtu_tcp = given.count("--rtu-tcp") != 0;
  if (rtu && given.count("--tcp") != 0) refuse("--tcp", "cannot be combined with --rtu");
  if (given.count("--modbus-server-writes") != 0 && given.count("--modbus-server") == 0)
    refuse("--modbus-server-writes", "applies to --modbus-server only");
  if ((rtu || given.count("--tcp") != 0) && rtu_tcp)
    refuse("--rtu-tcp", "cannot be combined with --rtu or --tcp");
  if (given.count("--quiet") != 0 && given.count("--verbose") != 0)
    refuse("--verbose", "cannot be combined with --quiet");
  for (const auto& name : given) {
    if (!options.units.empty() && name != "--units" && flag_named(name)->one_unit)
      refuse(name, "describes one unit; give it in the --units file instead");
    if (!rtu && !rtu_tcp && is_serial_setting(name))
      refuse(name, "applies to --rtu and --rtu-tcp only");
  }
  if (options.units.empty() && !options.line_given)
    throw StartupError(
        "no line given: use --rtu DEVICE, --tcp HOST:PORT, --rtu-tcp HOST:PORT or --units FILE");
}

CommandLine parse_history(int argc, const char* const* argv) {
  CommandLine command;
  command.action = CommandLine::Action::History;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h")
      return CommandLine{CommandLine::Action::HistoryHelp, {}, {}};
    if (argument == "--json")
      command.history.json = true;
    else if (argument.rfind("--", 0) == 0)
      refuse(argument, "unknown option of history");
    else if (command.history.file.empty())
      command.history.file = argument;
    else
      refuse(argument, "history takes one file");
  }
  if (command.history.file.empty()) throw StartupError("history: no file given");
  return command;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  if (argc > 1 && std::string(argv[1]) == "history") return parse_history(argc, argv);
  CommandLine command;
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") return CommandLine{CommandLine::Action::Help, {}, {}};
    if (word == "--version" || word == "-V")
      return CommandLine{CommandLine::Action::Version, {}, {}};
    auto [name, value, inline_value] = split_option(word);
    const Flag* flag = flag_named(name);
    if (flag == nullptr)
      throw StartupError(name.rfind("--", 0) == 0 ? name + ": unknown option"
                                                  : "\"" + name + "\": unexpected argument");
    if (!given.insert(name).second && !flag->repeatable) refuse(name, "given twice");
    if (!flag->takes_value) {
      if (inline_value) refuse(name, "takes no value");
    } else if (!inline_value && flag->value_optional) {
      if (i + 1 < argc && argv[i + 1][0] != '-') value = argv[++i];
    } else if (!inline_value) {
      if (i + 1 >= argc) refuse(name, "needs a value");
      value = argv[++i];
    }
    flag->set(command.run, value);
  }
  check_combination(command.run, given);
  return command;
}

}  // namespace controller
