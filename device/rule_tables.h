#pragma once
// The rule tables a device's settings fill and its threshold engines read.

#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace device {

// Snapshot key → (alarm id, name).
using AiTable = std::map<std::string, std::pair<std::string, std::string>>;
using TextTable = std::map<std::string, std::string>;

// One level of a four-level limit: alarm id, limit, recover limit, active
// flag, alarm level.
using LevelLimit = std::tuple<std::string, float, float, bool, int>;
using LevelTable = std::map<std::string, LevelLimit>;

}  // namespace device
