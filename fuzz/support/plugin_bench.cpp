#include "fuzz/support/plugin_bench.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "device/rule_file.h"
#include "device/rule_modes.h"
#include "device/setting_texts.h"
#include "device/threshold_rules.h"
#include "kivrel/snapshot/catalogue.h"

namespace fuzz {

namespace {

namespace fs = std::filesystem;
namespace rule_text = device::setting_text::rule_file;
namespace config_text = device::setting_text::config;
namespace engine_text = device::engine::text;

// Empty until prepare_process has succeeded, so it doubles as the flag for a prepared process. The
// string is constructed before the exit handler is registered, and so is still alive when that
// handler reads it.
std::string& working_directory() {
  static std::string path;
  return path;
}

// Runs at exit, where an escaping exception would terminate the process; the error_code overload
// makes a failed removal silent instead.
void remove_working_directory() {
  std::error_code ignored;
  if (!working_directory().empty()) fs::remove_all(working_directory(), ignored);
}

// The catalogue's numeric signals: the ones thresholds apply to.
std::vector<std::string> numeric_signals() {
  using kivrel::snapshot::Kind;
  // The catalogue's row order fixes each signal's index, and from it the alarm id, level and
  // limits it gets below.
  std::vector<std::string> keys;
  kivrel::snapshot::for_each_row([&](const kivrel::snapshot::Row& row) {
    if (row.kind == Kind::SignedTenths || row.kind == Kind::SignedWhole ||
        row.kind == Kind::UnsignedCount || row.kind == Kind::UnsignedTenths)
      keys.push_back(row.key);
  });
  return keys;
}

// Adding 1000 and dropping the first digit pads the index to three digits: 7 gives "1007", then
// "007", and the id "0401001007". Ids are distinct for indexes below 1000.
std::string alarm_id(std::size_t index) {
  std::string id = "0401001" + std::to_string(1000 + index).substr(1);
  return id;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Each mode's rule file is named by a data id of its own, so that the files
// of modes sharing a folder stand side by side.
unsigned id_of_mode(int mode) { return 20 + static_cast<unsigned>(mode); }

// The number in the file name has to match the device_id in ModeSettings; mode 3, for example,
// uses 23 for both.
std::string rule_path(int mode) {
  return std::string(rule_text::kRoot) + std::string(device::rule_mode(mode).folder) +
         std::string(rule_text::kFolderEnd) + std::to_string(id_of_mode(mode)) +
         std::string(rule_text::kYaml);
}

// Mode 1: every numeric signal in AI, so the analog engine checks and
// reports each one; with analog-report settings of each kind.
Json::Value analog_settings(const std::vector<std::string>& signals) {
  std::string yaml = std::string(rule_text::kAiSection) + ":\n";
  for (std::size_t i = 0; i < signals.size(); ++i)
    yaml += "  " + quoted(signals[i]) + ": " + quoted(alarm_id(i) + "," + signals[i]) + "\n";
  // The alarm section repeats only the first signal, under the id it already has in the AI
  // section. Indexing signals[0] needs a list that is not empty.
  yaml += std::string(rule_text::kAlarmSection) + ":\n  " + quoted(signals[0]) + ": " +
          quoted(alarm_id(0) + "," + signals[0]) + "\n";
  write_file(rule_path(1), yaml);
  Json::Value config;
  config[std::string(config_text::kAppSetting)][std::string(config_text::kRuleMode)] = 1;
  return config;
}

// Mode 3: each numeric signal compared by each word, under its alarm id.
Json::Value comparison_settings(const std::vector<std::string>& signals) {
  const std::string_view words[] = {engine_text::kUpper, engine_text::kLower, engine_text::kEqual,
                                    engine_text::kNotEqual};
  std::string yaml = std::string(rule_text::kAlarmSection) + ":\n";
  Json::Value config;
  config[std::string(config_text::kAppSetting)][std::string(config_text::kRuleMode)] = 3;
  Json::Value& thresholds = config[std::string(config_text::kThresholdSetting)];
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const std::string id = alarm_id(i);
    const std::string_view word = words[i % 4];
    yaml += "  " + quoted(signals[i] + engine_text::kKeySeparator + "1") + ": " +
            quoted(id + engine_text::kValueSeparator + std::string(word)) + "\n";
    Json::Value& entry = thresholds[id];
    entry[std::string(config_text::kSignalName)] = signals[i];
    entry[std::string(config_text::kNMAlarmId)] = id;
    entry[std::string(config_text::kId)] = id;
    entry[std::string(config_text::kSignalNumber)] = static_cast<int>(i);
  }
  write_file(rule_path(3), yaml);
  return config;
}

// Mode 5: all four levels of every numeric signal.
Json::Value level_settings(const std::vector<std::string>& signals) {
  Json::Value config;
  config[std::string(config_text::kAppSetting)][std::string(config_text::kRuleMode)] = 5;
  Json::Value& thresholds = config[std::string(config_text::kThresholdSetting)];
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // Keyed by signal name here, unlike mode 3, where the alarm id is the key.
    Json::Value& entry = thresholds[signals[i]];
    entry[std::string(config_text::kId)] = alarm_id(i);
    entry[std::string(config_text::kSignalName)] = signals[i];
    const std::string_view fields[][3] = {
        {config_text::kUpValue, config_text::kUpRecover, config_text::kUpLevel},
        {config_text::kUp2Value, config_text::kUp2Recover, config_text::kUp2Level},
        {config_text::kLowValue, config_text::kLowRecover, config_text::kLowLevel},
        {config_text::kLow2Value, config_text::kLow2Recover, config_text::kLow2Level}};
    // Rows pair with those of fields. Each recovery value lies 2 inside its limit: an upper limit
    // of 30 recovers at 28, a lower limit of 10 at 12.
    const double limits[][2] = {{30, 28}, {40, 38}, {10, 12}, {0, 2}};
    for (int level = 0; level < 4; ++level) {
      entry[std::string(fields[level][0])] = limits[level][0];
      entry[std::string(fields[level][1])] = limits[level][1];
      entry[std::string(fields[level][2])] = level + 1;
    }
  }
  // The rules come from the configuration alone, so both sections are present but empty.
  write_file(rule_path(5), std::string(rule_text::kAiSection) + ": {}\n" +
                               std::string(rule_text::kAlarmSection) + ": {}\n");
  return config;
}

// Has the side effect of writing the mode's rule file. Modes without a builder of their own get
// just the mode number and empty rule sections.
Json::Value config_of_mode(int mode) {
  static const std::vector<std::string> signals = numeric_signals();
  switch (mode) {
    case 1: return analog_settings(signals);
    case 3: return comparison_settings(signals);
    case 5: return level_settings(signals);
    default: {
      Json::Value config;
      config[std::string(config_text::kAppSetting)][std::string(config_text::kRuleMode)] = mode;
      write_file(rule_path(mode), std::string(rule_text::kAiSection) + ": {}\n" +
                                      std::string(rule_text::kAlarmSection) + ": {}\n");
      return config;
    }
  }
}

}  // namespace

void prepare_process() {
  // A second call does nothing, so the process keeps one directory and one exit handler.
  if (!working_directory().empty()) return;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  // mkdtemp replaces the X characters in place, so name holds the real path afterwards. Failure
  // aborts, since going on would put rule files into whatever directory the process started in.
  std::string name = (fs::temp_directory_path() / "kivrel-fuzz-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr || ::chdir(name.c_str()) != 0) std::abort();
  working_directory() = name;
  std::atexit(remove_working_directory);
}

// Replaces any earlier content and keeps the bytes unchanged. A bare name such as "units.json" has
// no parent path, and creating folders is skipped for it because an empty path is not a folder to
// create.
void write_file(const std::string& path, const std::string& content) {
  const fs::path file(path);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// The returned reference stays valid until exit, as map nodes do not move when other modes are
// added. Looking up first keeps later calls from writing the rule file again.
const ModeSettings& settings_for_mode(int mode) {
  static std::map<int, ModeSettings> made;
  auto found = made.find(mode);
  if (found == made.end())
    found = made.emplace(mode, ModeSettings{id_of_mode(mode), config_of_mode(mode)}).first;
  return found->second;
}

void fill_host_tables(VelkVDevice& device) {
  static const std::vector<std::string> signals = numeric_signals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const std::string id = alarm_id(i);
    // Levels cycle through 0 to 3, and values rise by 2.5 from -10, so index 4 has level 0 and
    // value 0.
    device.level_map_[id] = static_cast<int>(i % 4);
    device.value_map_[id] = static_cast<float>(i) * 2.5f - 10.0f;
    VelkVDevice::BAOSetting report;
    // The divisors 2, 3 and 5 mix the report kinds: index 0 enables all three, 1 none, 2 only
    // absolute, 3 only percentage, 5 only period.
    report.abs_enabled = i % 2 == 0;
    report.abs_delta = 0.5f;
    report.pct_enabled = i % 3 == 0;
    report.pct_delta = 10.0f;
    report.period_enabled = i % 5 == 0;
    report.period_minutes = 1.0f;
    device.ao_setting_map_[id] = report;
  }
}

// Only out_of_range counts as the expected answer; an exception of another type passes through to
// the caller.
void ask_value(Kivrel& device) {
  try {
    device.Get_Value(0, "");
  } catch (const std::out_of_range&) {
  }
}

}  // namespace fuzz
