#pragma once
// What a device takes from its configuration object: the rule mode and the
// per-signal threshold settings of modes 3 and 5. The object is only read;
// missing or malformed members are skipped.

#include <json/value.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "device/rule_tables.h"

namespace device {

// Sets the mode from "appSetting" → "b_mode" and logs it; without one the
// mode keeps its value.
void read_rule_mode(const Json::Value& config, std::uint32_t id, int& mode);

// The tables the mode-3 step fills, and the host's tables it reads by key.
struct AlarmTextTables {
  TextTable& signal_names;
  TextTable& alarm_texts;
  std::map<std::string, int>& levels;
  std::map<std::string, float>& values;
};

// Mode 3: a signal name and an alarm text per alarm id, with progress lines.
void read_alarm_texts(const Json::Value& config, std::uint32_t id, AlarmTextTables tables);

// The four limit tables, in the order first upper, second upper, first
// lower, second lower.
using LevelTables = std::array<LevelTable*, 4>;

// Mode 5: empties the four tables and enters every complete level of every
// signal.
void rebuild_level_limits(const Json::Value& config, const LevelTables& tables);

// The standard decimal conversions: leading blanks and a sign are allowed,
// text without a leading number gives 0; an integer beyond the range of int
// gives the nearest end of it.
int decimal_int(const std::string& text);
float decimal_float(const std::string& text);

}  // namespace device
