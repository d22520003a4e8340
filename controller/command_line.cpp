#include "controller/command_line.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <set>

#include "cli/declared.h"
#include "controller/control/named_command.h"
#include "controller/listen_address.h"
#include "controller/number_text.h"
#include "controller/snmp/snmp_options.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

long long integer_of(const std::string& flag, const std::string& text, long long least,
                     long long most) {
  const auto value = integer_from(text, least, most);
  if (!value)
    refuse_option(flag, "\"" + text + "\" is not an integer from " + std::to_string(least) +
                            " to " + std::to_string(most));
  return *value;
}

double seconds_of(const std::string& flag, const std::string& text) {
  const auto value = seconds_from(text);
  if (!value) refuse_option(flag, "\"" + text + "\" is not a number of seconds");
  return *value;
}

// A number more than 0, fractions allowed.
double positive_of(const std::string& flag, const std::string& text, const char* unit) {
  const auto value = seconds_from(text);
  if (!value || *value <= 0)
    refuse_option(flag, "\"" + text + "\" is not a number of " + unit + " more than 0");
  return *value;
}

void set_host_and_port(const char* flag, RunOptions& options, const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    refuse_option(flag, "\"" + text + "\" is not HOST:PORT");
  integer_of(flag, text.substr(colon + 1), 1, 65535);
  options.line.tcp_host = text.substr(0, colon);
  options.line.tcp_port = text.substr(colon + 1);
  options.line_given = true;
}

void set_tcp(RunOptions& options, const std::string& text) {
  set_host_and_port("--tcp", options, text);
}

// Writes the same host and port fields as --tcp and differs only in the framing flag, so with both
// given the later would overwrite the earlier; check_combination refuses the pair.
void set_rtu_tcp(RunOptions& options, const std::string& text) {
  set_host_and_port("--rtu-tcp", options, text);
  options.line.rtu_over_tcp = true;
}

void set_parity(RunOptions& options, const std::string& text) {
  if (text != "N" && text != "E" && text != "O") refuse_option("--parity", "must be N, E or O");
  options.line.parity = text[0];
}

using Setter = void (*)(RunOptions&, const std::string&);

enum class Takes { Value, Nothing, MaybeValue };

// One option of a run: where its help lists it, its name and its value's,
// how it is used and what it does with its value.
struct Flag {
  const char* group;
  const char* name;
  const char* value_name;
  Takes takes;
  bool one_unit;  // describes a single unit: not allowed with --units
  bool repeatable;
  const char* help;
  Setter set;
};

constexpr Takes kValue = Takes::Value;
constexpr Takes kNothing = Takes::Nothing;

const Flag kFlags[] = {
    {"line", "--rtu", "DEVICE", kValue, true, false,
     "serial line, such as /dev/serial/by-id/usb-...-port0\n(a name that stays when the adapter "
     "is plugged in\nagain; the line is opened again when it comes back),\nwith --baud, "
     "--parity, --data-bits and --stop-bits",
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse_option("--rtu", "needs a device");
       o.line.rtu_device = v;
       o.line_given = true;
     }},
    {"line", "--baud", "N", kValue, true, false, "line speed (default: the device's own, 9600)",
     [](RunOptions& o, const std::string& v) {
       o.line.baud = static_cast<int>(integer_of("--baud", v, 1, INT_MAX));
     }},
    {"line", "--parity", "N|E|O", kValue, true, false, "parity (default N)", set_parity},
    {"line", "--data-bits", "N", kValue, true, false, "5 to 8 (default 8)",
     [](RunOptions& o, const std::string& v) {
       o.line.data_bits = static_cast<int>(integer_of("--data-bits", v, 5, 8));
     }},
    {"line", "--stop-bits", "N", kValue, true, false, "1 or 2 (default 1)",
     [](RunOptions& o, const std::string& v) {
       o.line.stop_bits = static_cast<int>(integer_of("--stop-bits", v, 1, 2));
     }},
    {"line", "--tcp", "HOST:PORT", kValue, true, false, "Modbus TCP", set_tcp},
    {"line", "--rtu-tcp", "HOST:PORT", kValue, true, false,
     "RTU frames over TCP to a serial device server in raw mode, with the serial line's "
     "settings as for --rtu",
     set_rtu_tcp},
    {"line", "--units", "FILE", kValue, false, false,
     "several units: a JSON list of objects with the members\n\"device_id\", \"rtu\" or "
     "\"rtu_tcp\" (with \"baud\",\n\"parity\", \"data_bits\", \"stop_bits\") or \"tcp\", "
     "\"slave\",\n\"timeout\", \"retries\", \"config\" (an object, or a file\nname), \"plugin\", "
     "\"snapshot\" and \"cache\"; units on one\nline are polled in turn, separate lines in "
     "parallel;\nor an object {\"units\": [...], \"rules_dir\": DIR};\nSIGHUP reads it "
     "again while polling",
     [](RunOptions& o, const std::string& v) { o.units = v; }},
    {"unit", "--slave", "N", kValue, true, false, "Modbus unit address, 1 to 247 (default 1)",
     [](RunOptions& o, const std::string& v) {
       o.slave = static_cast<int>(integer_of("--slave", v, kLeastUnitAddress, kMostUnitAddress));
     }},
    {"unit", "--timeout", "SECONDS", kValue, true, false, "per request (default 1)",
     [](RunOptions& o, const std::string& v) {
       o.timeout_seconds = seconds_of("--timeout", v);
       if (o.timeout_seconds <= 0) refuse_option("--timeout", "must be more than 0 seconds");
     }},
    {"unit", "--retries", "N", kValue, true, false,
     "a request that goes unanswered, arrives broken, meets SERVER DEVICE BUSY or loses its "
     "connection is sent again up to N times before the cycle fails (default 2)",
     [](RunOptions& o, const std::string& v) {
       o.retries = static_cast<int>(integer_of("--retries", v, 0, kMostRetries));
     }},
    {"unit", "--device-id", "N", kValue, true, false, "the device's data id (default 1)",
     [](RunOptions& o, const std::string& v) {
       o.device_id = static_cast<unsigned>(integer_of("--device-id", v, 0, UINT32_MAX));
     }},
    {"unit", "--config", "FILE", kValue, true, false,
     "the device's JSON configuration object; its\n\"hostSetting\" member fills the host "
     "tables:\n{\"level\": {KEY: int}, \"value\": {KEY: number},\n \"ao\": {ALARM_ID: "
     "{\"abs_delta\": x, \"pct_delta\": y,\n                   \"period_minutes\": z}}}",
     [](RunOptions& o, const std::string& v) { o.config = v; }},
    {"unit", "--plugin", "PATH", kValue, true, false,
     "the plug-in (default: kivrel.so beside this program, else the installed one)",
     [](RunOptions& o, const std::string& v) { o.plugin = v; }},
    {"unit", "--snapshot", "FILE", kValue, true, false,
     "after every round, the device's last snapshot (command 801), replaced atomically when it "
     "changed",
     [](RunOptions& o, const std::string& v) { o.snapshot = v; }},
    {"unit", "--snapshot-sync", "on|off", kValue, false, false,
     "each snapshot on the disk before it replaces the old one, so a power loss leaves one or "
     "the other (default on)",
     [](RunOptions& o, const std::string& v) {
       if (v != "on" && v != "off") refuse_option("--snapshot-sync", "must be on or off");
       o.snapshot_sync = v == "on";
     }},
    {"unit", "--cache", "FILE", kValue, true, false,
     "a stored data block handed to the device before polling",
     [](RunOptions& o, const std::string& v) { o.cache = v; }},
    {"outputs", "--rules-dir", "DIR", kValue, false, false,
     "the folder holding the devices' rule files under ini/ (default: the units file's "
     "\"rules_dir\", else the working directory)",
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse_option("--rules-dir", "needs a folder");
       o.rules_dir = v;
     }},
    {"outputs", "--interval", "SECONDS", kValue, false, false,
     "a cycle every SECONDS, fractions allowed (default 5)",
     [](RunOptions& o, const std::string& v) { o.interval_seconds = seconds_of("--interval", v); }},
    {"outputs", "--cycles", "N", kValue, false, false,
     "stop after N completed cycles (default: until SIGINT or SIGTERM)",
     [](RunOptions& o, const std::string& v) {
       o.cycles = integer_of("--cycles", v, 1, LLONG_MAX);
     }},
    {"outputs", "--connect-timeout", "SECONDS", kValue, false, false,
     "with --cycles, a line that cannot be opened for this long stops the run with exit status "
     "1 (default 30); without --cycles a line is retried for ever",
     [](RunOptions& o, const std::string& v) {
       o.connect_timeout_seconds = seconds_of("--connect-timeout", v);
       if (o.connect_timeout_seconds <= 0)
         refuse_option("--connect-timeout", "must be more than 0 seconds");
     }},
    {"outputs", "--ioctl", "COMMAND", kValue, false, true,
     "after the first completed cycle, a command for the device (repeatable, in order): a "
     "command by name (see below) or CODE[:PAYLOAD], the same as \"raw CODE PAYLOAD\"",
     [](RunOptions& o, const std::string& v) { o.ioctls.push_back(parse_ioctl(v)); }},
    {"outputs", "--trace", "FILE", kValue, false, false,
     "every call between the controller and the devices, as JSON Lines (with --units each "
     "record names its unit)",
     [](RunOptions& o, const std::string& v) { o.trace = v; }},
    {"outputs", "--history", "FILE", kValue, false, false,
     "SQLite history: data blocks, alarm changes, analog values and communication events, one "
     "transaction per round of the units; a block is stored as what changed since the unit's "
     "previous one, a checked analog value when it changed; while the file cannot be written "
     "polling goes on and the rows wait, the oldest blocks given up first; a damaged file is "
     "moved aside",
     [](RunOptions& o, const std::string& v) { o.history = v; }},
    {"outputs", "--history-keyframe", "MINUTES", kValue, false, false,
     "each unit's whole block at least this often (default 60)",
     [](RunOptions& o, const std::string& v) {
       o.history_keyframe_minutes = positive_of("--history-keyframe", v, "minutes");
     }},
    {"outputs", "--history-keep", "DAYS", kValue, false, false,
     "delete history rows older than this, a few at a time (default: keep everything)",
     [](RunOptions& o, const std::string& v) {
       o.history_keep_days = positive_of("--history-keep", v, "days");
     }},
    {"outputs", "--history-backlog", "MIB", kValue, false, false,
     "the rows that wait while the history cannot be written, in MiB (default 64)",
     [](RunOptions& o, const std::string& v) {
       o.history_backlog_mib = positive_of("--history-backlog", v, "MiB");
     }},
    {"outputs", "--offline-after", "N", kValue, false, false,
     "a unit is offline after N failed cycles in a row, and online again with its next "
     "completed cycle (default 3)",
     [](RunOptions& o, const std::string& v) {
       o.offline_after = integer_of("--offline-after", v, 1, LLONG_MAX);
     }},
    {"outputs", "--status", "FILE", kValue, false, false,
     "after every round, a JSON list with an object per unit:\n\"state\" (online or offline) "
     "and \"since\", \"last_cycle\",\n\"cycles_completed\", \"cycles_failed\",\n"
     "\"requests_retried\", \"last_error\", \"active_alarms\",\n\"history_not_written\"; "
     "replaced atomically",
     [](RunOptions& o, const std::string& v) { o.status = v; }},
    {"outputs", "--control", "PATH", kValue, false, false,
     "a control socket at PATH (Unix domain, mode 0660, for this user and group only) for "
     "kivrel-host ctl and other programs: commands by name while polling, status, alarms, "
     "values and snapshot, as JSON lines",
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse_option("--control", "needs a path");
       o.control = v;
     }},
    {"outputs", "--http", "[ADDRESS:]PORT", kValue, false, false,
     "a read-only web page of the units on ADDRESS (default 127.0.0.1, the local machine "
     "only): an overview, a page per unit updated every cycle, plots from --history, /metrics "
     "for Prometheus and /api/units",
     [](RunOptions& o, const std::string& v) {
       parse_listen_address("--http", v);  // refused here, before anything starts
       o.http = v;
     }},
    {"outputs", "--modbus-server", "[ADDRESS:]PORT", kValue, false, false,
     "a Modbus TCP view for a building management system on ADDRESS (default 127.0.0.1): each "
     "unit under its device id as unit id, its bits (function 1) and registers (function 3) as "
     "its last cycle read them, and status registers 9001 to 9004; read only unless "
     "--modbus-server-writes is given",
     [](RunOptions& o, const std::string& v) {
       parse_listen_address("--modbus-server", v);  // refused here, before anything starts
       o.modbus_server = v;
     }},
    {"outputs", "--modbus-server-writes", "", kNothing, false, false,
     "with --modbus-server, a write of registers 3502, 3504 or 3509 (function 6 or 16) is the "
     "command by name it stands for, answered once acknowledged",
     [](RunOptions& o, const std::string&) { o.modbus_server_writes = true; }},
    {"outputs", "--quiet", "", kNothing, false, false, "log warnings and errors only",
     [](RunOptions& o, const std::string&) { o.log_threshold = log::Level::Warning; }},
    {"outputs", "--verbose", "", kNothing, false, false,
     "log debug lines too (each request, each cycle done, what the devices print)",
     [](RunOptions& o, const std::string&) { o.log_threshold = log::Level::Debug; }},
    {"mqtt", "--mqtt", "URL", kValue, false, false,
     "publish to the broker at mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); "
     "reconnects by itself, polling never waits for it",
     [](RunOptions& o, const std::string& v) { o.mqtt.url = v; }},
    {"mqtt", "--mqtt-ca", "FILE", kValue, false, false,
     "the certificate authority of an mqtts:// broker",
     [](RunOptions& o, const std::string& v) { o.mqtt.ca_file = v; }},
    {"mqtt", "--mqtt-cert", "FILE", kValue, false, false, "a client certificate",
     [](RunOptions& o, const std::string& v) { o.mqtt.cert_file = v; }},
    {"mqtt", "--mqtt-key", "FILE", kValue, false, false, "the client certificate's key",
     [](RunOptions& o, const std::string& v) { o.mqtt.key_file = v; }},
    {"mqtt", "--mqtt-user", "NAME", kValue, false, false,
     "with the password from --mqtt-password-file or the KIVREL_MQTT_PASSWORD variable, never "
     "from the command line",
     [](RunOptions& o, const std::string& v) { o.mqtt.user = v; }},
    {"mqtt", "--mqtt-password-file", "FILE", kValue, false, false,
     "the password of --mqtt-user: the file's first line",
     [](RunOptions& o, const std::string& v) { o.mqtt.password_file = v; }},
    {"refused", "--mqtt-password", "PASSWORD", kValue, false, false, "",
     [](RunOptions&, const std::string&) {
       refuse_option("--mqtt-password",
                     "a password is never given on the command line; use --mqtt-password-file FILE "
                     "or the KIVREL_MQTT_PASSWORD variable");
     }},
    {"mqtt", "--mqtt-prefix", "PREFIX", kValue, false, false,
     "topics begin PREFIX/ (default kivrel/HOSTNAME)",
     [](RunOptions& o, const std::string& v) { o.mqtt.prefix = v; }},
    {"mqtt", "--mqtt-commands", "", kNothing, false, false,
     "take commands by name from PREFIX/UNIT/command",
     [](RunOptions& o, const std::string&) { o.mqtt.commands = true; }},
    {"mqtt", "--mqtt-outbox", "FILE", kValue, false, false,
     "SQLite outbox of the messages not yet acknowledged (default HISTORY.mqtt-outbox beside "
     "--history, else mqtt-outbox.db)",
     [](RunOptions& o, const std::string& v) { o.mqtt.outbox = v; }},
    {"mqtt", "--mqtt-outbox-max", "N", kValue, false, false,
     "messages kept at most, the oldest dropped first (default a week at one a minute: 10080 "
     "per unit)",
     [](RunOptions& o, const std::string& v) {
       o.mqtt.outbox_max = integer_of("--mqtt-outbox-max", v, 1, LLONG_MAX);
     }},
    {"mqtt", "--mqtt-state-every", "MINUTES", kValue, false, false,
     "the whole state at least this often while only values change (default 15, at most 1440)",
     [](RunOptions& o, const std::string& v) {
       o.mqtt.state_every_minutes =
           integer_of("--mqtt-state-every", v, 1, mqtt::kLongestStateEvery);
     }},
    {"mqtt", "--mqtt-values", "", kNothing, false, false,
     "also a retained topic per main value (the table of ctl values), its unit in a retained "
     "meta topic",
     [](RunOptions& o, const std::string&) { o.mqtt.values = true; }},
    {"notify", "--notify", "TARGET", kValue, false, false,
     "tell people of alarms raised and cleared, units going\noffline and back online and, when "
     "asked, command\noutcomes: TARGET is a JSON object, one target as in\nthe \"notify\" "
     "list:\n{\"type\": \"webhook\", \"url\": \"https://...\",\n \"secret_file\": FILE} posts "
     "each group of events as\nJSON, signed in the X-Kivrel-Signature header\n(sha256= and the "
     "HMAC-SHA256 of the body under the\nfile's first line); http:// on this machine "
     "only;\n{\"type\": \"email\", \"url\": \"smtp://HOST:PORT\" or\n \"smtps://HOST:PORT\", "
     "\"from\": ADDRESS, \"to\":\n [ADDRESS, ...], \"starttls\": true, \"user\": NAME,\n "
     "\"password_file\": FILE} sends a UTF-8 message;\neither may have \"ca\" (a certificate "
     "authority file;\ndefault the system's), \"min_level\" (the lowest alarm\nlevel sent, "
     "default 0), \"units\" (device ids; default\nall), \"events\" (of \"alarm\", "
     "\"communication\",\n\"command\"; default the first two), \"group_seconds\"\n(events within "
     "this window go in one message,\ndefault 30)",
     [](RunOptions& o, const std::string& v) {
       if (v.empty()) refuse_option("--notify", "needs a target as a JSON object");
       o.notify = v;
     }},
    {"snmp", "--snmp", "[AGENTX-SOCKET]", Takes::MaybeValue, false, false,
     "serve KIVREL-MIB as an AgentX subagent of the system's snmpd (\"master agentx\"), through "
     "its socket (default /var/agentx/master; tcp:HOST:PORT for TCP): the units, their main "
     "values and active alarms, and notifications of alarm and communication changes, sent "
     "where snmpd's trap2sink, informsink and trapsess say; re-registers by itself, polling "
     "never waits for it",
     [](RunOptions& o, const std::string& v) {
       o.snmp = v.empty() ? std::string(snmp::kDefaultAgentxSocket) : v;
     }},
};

// Matches the full name only, with no abbreviations. The pointer is into the static table, so it
// stays valid, and it is null for a name without a row.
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
  if (rtu && given.count("--tcp") != 0) refuse_option("--tcp", "cannot be combined with --rtu");
  if (given.count("--modbus-server-writes") != 0 && given.count("--modbus-server") == 0)
    refuse_option("--modbus-server-writes", "applies to --modbus-server only");
  if ((rtu || given.count("--tcp") != 0) && rtu_tcp)
    refuse_option("--rtu-tcp", "cannot be combined with --rtu or --tcp");
  if (given.count("--quiet") != 0 && given.count("--verbose") != 0)
    refuse_option("--verbose", "cannot be combined with --quiet");
  for (const auto& name : given) {
    if (!options.units.empty() && name != "--units" && flag_named(name)->one_unit)
      refuse_option(name, "describes one unit; give it in the --units file instead");
    if (!rtu && !rtu_tcp && is_serial_setting(name))
      refuse_option(name, "applies to --rtu and --rtu-tcp only");
  }
  if (options.units.empty() && !options.line_given)
    throw StartupError(
        "no line given: use --rtu DEVICE, --tcp HOST:PORT, --rtu-tcp HOST:PORT or --units FILE");
}

std::string unknown_option(const std::string& given) {
  const std::string name = given.substr(0, given.find('='));
  return name.rfind("--", 0) == 0 ? name + ": unknown option"
                                  : "\"" + given + "\": unexpected argument";
}
const cli::Wording kWording{unknown_option, cli::option_needs_value, cli::option_takes_no_value};

// A command of its own, with its own options, named by the first word.
struct Subcommand {
  const char* name;
  const char* usage;  // what follows the name
  const char* help;
  CommandLine::Action action;
};

const Subcommand kSubcommands[] = {
    {"history", "FILE [--json]", "prints what a history file holds (see history --help)",
     CommandLine::Action::History},
    {"values", "FILE [--json]", "the main values of a snapshot file, with their units",
     CommandLine::Action::Values},
    {"ctl", "[--socket PATH] [--unit N] [--json] COMMAND...",
     "asks a running controller: see kivrel-host ctl --help", CommandLine::Action::Ctl},
    {"replay", "HISTORY [OPTIONS]",
     "plays a history back through the devices: see kivrel-host replay --help",
     CommandLine::Action::Replay},
};

std::string head_help() {
  std::string usage = "Usage: kivrel-host [OPTIONS]\n";
  for (const Subcommand& command : kSubcommands)
    usage += std::string("       kivrel-host ") + command.name + " " + command.usage + "\n";
  return usage + R"(
Loads a device plug-in, initialises one device per unit with its data id and
configuration, and polls the units over Modbus.
)";
}

std::string subcommands_help() {
  std::string lines = "\n";
  for (const Subcommand& command : kSubcommands)
    lines += cli::entry_lines(std::string(command.name) + " " + command.usage, command.help);
  return lines;
}

const char kMqttText[] = R"(
MQTT (also as the "mqtt" object of a units file given as {"units": [...],
"mqtt": {"url", "ca", "cert", "key", "user", "password_file", "prefix",
"commands", "outbox", "outbox_max", "state_every", "values"}}; a flag
overrides its member):
)";

const char kNotifyText[] = R"(Topics (UNIT is the data id; JSON objects):
  PREFIX/controller     retained: online, or offline through the will
  PREFIX/UNIT/status    retained: online or offline, time and reason
  PREFIX/UNIT/state     retained: the whole snapshot with its cycle and time,
                        at the first cycle, when its members change and at
                        least every --mqtt-state-every minutes
  PREFIX/UNIT/changes   retained: after each cycle whose values changed,
                        every member changed since that state ("base")
  PREFIX/UNIT/value/NAME
                        retained, with --mqtt-values: the main value as ctl
                        values shows it (24.3), NAME its label in lower case
                        with dashes (return-air-temperature)
  PREFIX/UNIT/value/NAME/meta
                        retained: {"label", "unit"}
  PREFIX/UNIT/alarm     QoS 1: each raised and cleared alarm
  PREFIX/UNIT/analog    QoS 1: each analog report
  PREFIX/UNIT/event     QoS 1: communication lost and restored, command
                        outcomes
  PREFIX/UNIT/command/result
                        the reply to each command from the broker
  alarm, analog and event messages carry "seq", a number that only grows:
  a repeated one is a message the broker got twice

Notifications (the units file's "notify" list of targets, and --notify for
one more):
)";

const char kSnmpText[] =
    R"(  Events wait in an SQLite queue, HISTORY.notify-queue beside --history, else
  notify-queue.db, until each target took them (a 2xx answer, the SMTP
  server's acceptance): in order, at least once, each with its "seq"; failed
  sends are tried again from 1 s to 5 min apart; at most a week at one a
  minute per unit is kept, the oldest dropped first with a warning
SNMP (also as the "snmp" object of a units file: {"snmp": {"agentx": SOCKET}},
or {"snmp": {}} for the standard socket):
)";

std::string tail_help() {
  return subcommands_help() + R"(
Commands by name, for --ioctl and ctl:
)" + named_commands_help() +
         R"(
While polling, standard output carries nothing: what the devices print is
taken by the controller, a debug line of their unit each. The controller's
messages go to standard error, each with its local time and level (error,
warning, info, debug), or with a <N> priority prefix when standard error is
the journal's stream. At the default level a healthy unit logs its changes
(online, offline, alarms, commands, a long round) and a summary each hour.
The device reads its rule files from "./ini/" relative to the working directory,
which is the --rules-dir folder while the devices are initialised.
Exit status: 0 when done, 2 for a bad command line, configuration or plug-in,
1 when a running unit's outputs cannot be written.
)";
}

// The option `flag` given once more; refused unless it is repeatable.
void note_given(std::set<std::string>& given, const Flag& flag) {
  if (!given.insert(flag.name).second && !flag.repeatable) refuse_option(flag.name, "given twice");
}

// The options of a run and the parser that fills them.
struct RunLine {
  CommandLine command;
  std::set<std::string> given;
  CLI::App app;
  RunLine() {
    cli::prepare(app, head_help(),
                 {{"line", "\nThe line (one of):\n"},
                  {"unit", "\nOne unit (the short form of one --units entry):\n"},
                  {"outputs", "\nPolling and outputs:\n"},
                  {"mqtt", kMqttText},
                  {"notify", kNotifyText},
                  {"snmp", kSnmpText}},
                 tail_help());
    for (const Flag& flag : kFlags) declare(flag);
    declare_action("-h,--help", "this text", CommandLine::Action::Help);
    declare_action("-V,--version", "the program's version", CommandLine::Action::Version);
    for (const Subcommand& subcommand : kSubcommands)
      app.add_subcommand(subcommand.name, subcommand.help)->prefix_command();
  }

  // The subcommand given, if any: its words are left to its own parser.
  // Throws StartupError for a subcommand's name after other words.
  void TakeSubcommand(const char* first) {
    for (const Subcommand& subcommand : kSubcommands) {
      const CLI::App* given = app.get_subcommand(subcommand.name);
      if (!given->parsed()) continue;
      if (first != std::string(subcommand.name))
        throw StartupError("\"" + std::string(subcommand.name) + "\": unexpected argument");
      command.action = subcommand.action;
      command.words = given->remaining();
    }
  }

  void declare(const Flag& flag) {
    const auto set = [this, &flag](const std::string& value) {
      note_given(given, flag);
      flag.set(command.run, value);
    };
    if (flag.takes == Takes::Nothing)
      cli::add_flag(app, flag.group, flag.name, flag.help, [set] { set(""); });
    else if (flag.takes == Takes::MaybeValue)
      cli::add_optional(app, flag.group, flag.name, flag.value_name, flag.help, set);
    else
      cli::add(app, flag.group, flag.name, flag.value_name, flag.help, set);
  }

  void declare_action(const char* names, const char* help, CommandLine::Action action) {
    cli::add_flag(app, "outputs", names, help, [this, action] {
      command = CommandLine{action, {}, {}, {}};
      throw CLI::Success();
    });
  }
};

std::string history_unknown(const std::string& given) {
  return given +
         (given.rfind("-", 0) == 0 ? ": unknown option of history" : ": history takes one file");
}
const cli::Wording kHistoryWording{history_unknown, cli::option_needs_value,
                                   cli::option_takes_no_value};

// The options of history and the parser that fills them.
struct HistoryLine {
  CommandLine command{CommandLine::Action::History, {}, {}, {}};
  CLI::App app;
  HistoryLine() {
    cli::prepare(app, R"(Usage: kivrel-host history FILE [--json]

Prints what a --history file holds: the data blocks, the alarm changes and
the analog values, in the order they were stored.

)",
                 {{"options", ""}}, R"(
Exit status: 0 when done, 2 when the file cannot be read as a history.
)");
    cli::add_flag(app, "options", "--json", "one JSON object per line (JSON Lines) instead of text",
                  [this] { command.history.json = true; });
    cli::add_flag(app, "options", "-h,--help", "this text", [this] {
      command = CommandLine{CommandLine::Action::HistoryHelp, {}, {}, {}};
      throw CLI::Success();
    });
    app.add_option("FILE", command.history.file)->group("file");
  }
};

CommandLine parse_history(const std::vector<std::string>& words) {
  HistoryLine line;
  try {
    cli::parse(line.app, words, kHistoryWording);
  } catch (const std::invalid_argument& error) {
    throw StartupError(error.what());
  }
  if (line.command.action == CommandLine::Action::History && line.command.history.file.empty())
    throw StartupError("history: no file given");
  return line.command;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  RunLine line;
  try {
    cli::parse(line.app, std::vector<std::string>(argv + std::min(argc, 1), argv + argc), kWording);
  } catch (const std::invalid_argument& error) {
    throw StartupError(error.what());
  }
  if (argc > 1) line.TakeSubcommand(argv[1]);
  if (line.command.action == CommandLine::Action::History) return parse_history(line.command.words);
  if (line.command.action == CommandLine::Action::Run)
    check_combination(line.command.run, line.given);
  return line.command;
}

std::string help_text() { return RunLine().app.help(); }
std::string history_help_text() { return HistoryLine().app.help(); }

}  // namespace controller
