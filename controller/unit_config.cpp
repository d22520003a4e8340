#include "controller/unit_config.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "controller/input_text.h"
#include "controller/number_text.h"
#include "controller/snmp/snmp_options.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

[[noreturn]] void refuse_entry(const std::string& file, Json::ArrayIndex index,
                               const std::string& why) {
  // Counts from 1 for the reader: the list's entry 0 is "unit 1".
  throw StartupError(file + ": unit " + std::to_string(index + 1) + ": " + why);
}

Json::Value read_config_file(const std::string& path) {
  Json::Value config = read_json_file(path, "configuration");
  if (!config.isObject()) throw StartupError("configuration " + path + " must be a JSON object");
  return config;
}

// Reads one member of a --units entry into a UnitConfig, taking what it keeps
// out of the entry; throws on a bad value.
using MemberReader = void (*)(UnitConfig&, Json::Value&);

long long integer_member(const Json::Value& value, const char* name, long long least,
                         long long most) {
  // The type is tested first, because asLargestInt throws the JSON library's own exception on a
  // text, which the callers here do not catch.
  if (!value.isInt64() || value.asLargestInt() < least || value.asLargestInt() > most)
    throw StartupError(std::string("\"") + name + "\" must be an integer from " +
                       std::to_string(least) + " to " + std::to_string(most));
  return value.asLargestInt();
}

std::string text_member(const Json::Value& value, const char* name) {
  if (!value.isString() || value.asString().empty())
    throw StartupError(std::string("\"") + name + "\" must be a non-empty text");
  return value.asString();
}

void read_host_and_port(LineOptions& line, const Json::Value& value, const char* name) {
  const std::string address = text_member(value, name);
  // Splits at the last colon, so colons before it stay in the host: "gateway:502" gives "gateway"
  // and "502", and ":502" is refused for its empty host. The port is checked as a number but kept
  // as text.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 ||
      !integer_from(address.substr(colon + 1), 1, 65535))
    throw StartupError(std::string("\"") + name + "\" must be HOST:PORT");
  line.tcp_host = address.substr(0, colon);
  line.tcp_port = address.substr(colon + 1);
}

struct Member {
  const char* name;
  MemberReader read;
};

// The names an entry may have, each with its reader. A new member needs only a row here, unless it
// depends on other members; those checks are in unit_of_entry.
const Member kMembers[] = {
    {"device_id",
     [](UnitConfig& u, Json::Value& v) {
       u.device_id = static_cast<unsigned>(integer_member(v, "device_id", 0, UINT32_MAX));
     }},
    {"rtu", [](UnitConfig& u, Json::Value& v) { u.line.rtu_device = text_member(v, "rtu"); }},
    {"baud",
     [](UnitConfig& u, Json::Value& v) {
       u.line.baud = static_cast<int>(integer_member(v, "baud", 1, INT_MAX));
     }},
    {"parity",
     [](UnitConfig& u, Json::Value& v) {
       // A value that is not a text becomes an empty one and fails the same check.
       const std::string parity = v.isString() ? v.asString() : "";
       if (parity != "N" && parity != "E" && parity != "O")
         throw StartupError("\"parity\" must be \"N\", \"E\" or \"O\"");
       u.line.parity = parity[0];
     }},
    {"data_bits",
     [](UnitConfig& u, Json::Value& v) {
       u.line.data_bits = static_cast<int>(integer_member(v, "data_bits", 5, 8));
     }},
    {"stop_bits",
     [](UnitConfig& u, Json::Value& v) {
       u.line.stop_bits = static_cast<int>(integer_member(v, "stop_bits", 1, 2));
     }},
    {"tcp", [](UnitConfig& u, Json::Value& v) { read_host_and_port(u.line, v, "tcp"); }},
    {"rtu_tcp",
     [](UnitConfig& u, Json::Value& v) {
       read_host_and_port(u.line, v, "rtu_tcp");
       // The host and port share their fields with "tcp"; only this flag tells the two apart.
       u.line.rtu_over_tcp = true;
     }},
    {"slave",
     [](UnitConfig& u, Json::Value& v) {
       u.slave = static_cast<int>(integer_member(v, "slave", kLeastUnitAddress, kMostUnitAddress));
     }},
    {"timeout",
     [](UnitConfig& u, Json::Value& v) {
       // Written as a negation so that a NaN is refused too.
       if (!v.isNumeric() || !(v.asDouble() > 0))
         throw StartupError("\"timeout\" must be a number of seconds above 0");
       u.timeout_seconds = v.asDouble();
     }},
    {"retries",
     [](UnitConfig& u, Json::Value& v) {
       u.retries = static_cast<int>(integer_member(v, "retries", 0, kMostRetries));
     }},
    {"config",
     [](UnitConfig& u, Json::Value& v) {
       // An object is the configuration itself and is moved out of the entry; a text is the path
       // of a file holding it. Anything else is refused by text_member.
       if (v.isObject())
         u.config = std::move(v);
       else
         u.config = read_config_file(text_member(v, "config"));
     }},
    {"plugin", [](UnitConfig& u, Json::Value& v) { u.plugin = text_member(v, "plugin"); }},
    {"snapshot", [](UnitConfig& u, Json::Value& v) { u.snapshot = text_member(v, "snapshot"); }},
    {"cache", [](UnitConfig& u, Json::Value& v) { u.cache = text_member(v, "cache"); }},
};

UnitConfig unit_of_entry(Json::Value& entry) {
  if (!entry.isObject()) throw StartupError("must be an object");
  UnitConfig unit;
  for (const auto& name : entry.getMemberNames()) {
    const auto member = std::find_if(std::begin(kMembers), std::end(kMembers),
                                     [&](const Member& m) { return name == m.name; });
    if (member == std::end(kMembers)) throw StartupError("unknown member \"" + name + "\"");
    member->read(unit, entry[name]);
  }
  const int line_kinds = entry.isMember("rtu") + entry.isMember("tcp") + entry.isMember("rtu_tcp");
  if (line_kinds != 1) throw StartupError("needs exactly one of \"rtu\", \"tcp\" and \"rtu_tcp\"");
  const bool serial = entry.isMember("rtu") || entry.isMember("rtu_tcp");
  if (!serial && (entry.isMember("baud") || entry.isMember("parity") ||
                  entry.isMember("data_bits") || entry.isMember("stop_bits")))
    throw StartupError("serial settings apply to \"rtu\" and \"rtu_tcp\" only");
  return unit;
}

// Includes rtu_over_tcp, so "tcp" and "rtu_tcp" entries with the same host and port conflict.
bool same_serial_settings(const LineOptions& a, const LineOptions& b) {
  return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
         a.stop_bits == b.stop_bits && a.rtu_over_tcp == b.rtu_over_tcp;
}

// A units file is the list of units, or an object with that list as
// "units" and the controller-wide settings beside it: "rules_dir", "mqtt",
// "notify", "snmp".
Json::Value units_file(const std::string& path) {
  Json::Value file = read_json_file(path, "units file");
  // Passes on anything but an object; units_of_list refuses what is not a list.
  if (!file.isObject()) return file;
  for (const auto& name : file.getMemberNames())
    if (name != "units" && name != "rules_dir" && name != "mqtt" && name != "notify" &&
        name != "snmp")
      throw StartupError(path + ": unknown member \"" + name + "\"");
  if (file.isMember("rules_dir") &&
      (!file["rules_dir"].isString() || file["rules_dir"].asString().empty()))
    throw StartupError(path + ": \"rules_dir\" must be the name of a folder");
  return file;
}

// The units of the file's list; each unit's configuration moves out of the
// file rather than being held twice.
std::vector<UnitConfig> units_of_list(const std::string& path, Json::Value& file) {
  // In an object without "units" the lookup yields a null value, which the next check refuses.
  Json::Value& list = file.isObject() ? file["units"] : file;
  if (!list.isArray() || list.empty())
    throw StartupError(path + ": must be a JSON list of units, or an object with one as \"units\"");
  std::vector<UnitConfig> units;
  std::set<unsigned> ids;
  std::map<std::string, LineOptions> lines;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    try {
      units.push_back(unit_of_entry(list[i]));
    } catch (const StartupError& error) {
      // The readers know only the member's name; the file and the unit are added here.
      refuse_entry(path, i, error.what());
    }
    const UnitConfig& unit = units.back();
    if (!ids.insert(unit.device_id).second)
      refuse_entry(path, i, "device id " + std::to_string(unit.device_id) + " given twice");
    // The first unit on a line sets what later ones must match. Units may share a line, but not
    // with one at 9600 baud and another at 19200. Slave address, timeout and retries are not
    // compared.
    const auto [line, added] = lines.emplace(line_name(unit.line), unit.line);
    if (!added && !same_serial_settings(line->second, unit.line))
      refuse_entry(path, i,
                   "line type or serial settings differ from another unit on " + line->first);
  }
  return units;
}

UnitConfig unit_of_options(const RunOptions& options) {
  UnitConfig unit;
  unit.device_id = options.device_id;
  unit.line = options.line;
  unit.slave = options.slave;
  unit.timeout_seconds = options.timeout_seconds;
  unit.retries = options.retries;
  if (!options.config.empty()) unit.config = read_config_file(options.config);
  unit.plugin = options.plugin;
  unit.snapshot = options.snapshot;
  unit.cache = options.cache;
  return unit;
}

mqtt::MqttOptions mqtt_options_of(const RunOptions& options, const Json::Value& file) {
  // Without an "mqtt" member the command line's options stand alone.
  if (!file.isObject() || !file.isMember("mqtt")) return options.mqtt;
  mqtt::MqttOptions from_file;
  try {
    mqtt::read_mqtt_member(file["mqtt"], from_file);
  } catch (const StartupError& error) {
    throw StartupError(options.units + ": " + error.what());
  }
  return mqtt::merged(from_file, options.mqtt);
}

// "snmp": {} for the master agent's standard socket, or {"agentx": SOCKET}.
std::optional<std::string> snmp_of(const std::string& path, const Json::Value& file) {
  if (!file.isObject() || !file.isMember("snmp")) return std::nullopt;
  const Json::Value& snmp = file["snmp"];
  if (!snmp.isObject()) throw StartupError(path + ": \"snmp\" must be an object");
  for (const auto& name : snmp.getMemberNames())
    if (name != "agentx") throw StartupError(path + ": \"snmp\": unknown member \"" + name + "\"");
  if (!snmp.isMember("agentx")) return std::string(snmp::kDefaultAgentxSocket);
  if (!snmp["agentx"].isString() || snmp["agentx"].asString().empty())
    throw StartupError(path + ": \"snmp\": \"agentx\" must be the master agent's socket");
  return snmp["agentx"].asString();
}

}  // namespace

// A serial device's path if there is one, otherwise HOST:PORT. units_of_list uses it as the key
// for units sharing a line, so two spellings of one host count as two lines.
std::string line_name(const LineOptions& line) {
  return line.rtu_device.empty() ? line.tcp_host + ":" + line.tcp_port : line.rtu_device;
}

bool same_line(const LineOptions& a, const LineOptions& b) {
  return line_name(a) == line_name(b) && same_serial_settings(a, b);
}

RunUnits run_units_of(const RunOptions& options, const std::string& default_plugin) {
  RunUnits run;
  run.mqtt = options.mqtt;
  run.rules_dir = options.rules_dir;
  run.snmp = options.snmp;
  if (options.units.empty()) {
    run.units.push_back(unit_of_options(options));
  } else {
    Json::Value file = units_file(options.units);
    // Takes the units' configurations out of the file but leaves its other members for the calls
    // below.
    run.units = units_of_list(options.units, file);
    run.mqtt = mqtt_options_of(options, file);
    // The command line wins over the file, as it does for rules_dir.
    run.snmp = options.snmp ? options.snmp : snmp_of(options.units, file);
    if (run.rules_dir.empty() && file.isObject())
      run.rules_dir = file.get("rules_dir", "").asString();
    if (file.isObject() && file.isMember("notify"))
      run.notify = notify::targets_of(file["notify"], options.units);
  }
  // Adds to the file's targets instead of replacing them.
  if (!options.notify.empty()) run.notify.push_back(notify::target_of_option(options.notify));
  // Done last, so it covers units from the file and from the options alike.
  for (auto& unit : run.units)
    if (unit.plugin.empty()) unit.plugin = default_plugin;
  return run;
}

void make_unit_paths_absolute(RunUnits& run) {
  for (auto& unit : run.units)
    if (!unit.snapshot.empty()) unit.snapshot = std::filesystem::absolute(unit.snapshot).string();
}

}  // namespace controller
