#pragma once
// The unit's main values, read from its snapshot: on/off, operating mode,
// return-air and supply-air temperature and humidity, set points,
// compressors. `kivrel-host values` (the main job's summary) and
// `kivrel-host ctl values` both print this table.

#include <json/value.h>

#include <string>
#include <vector>

namespace controller {

struct MainValue {
  std::string label;
  std::string value;  // as shown; "-" when the snapshot lacks it
  std::string unit;   // empty for a state
  Json::Value raw;    // the snapshot's own value; null when it lacks it
};

std::vector<MainValue> main_values(const Json::Value& snapshot);

// The snapshot's own time stamp; empty when it has none.
std::string snapshot_time(const Json::Value& snapshot);

// Aligned rows, each indented by two blanks and ended by a line feed.
std::string values_table(const std::vector<MainValue>& values);

// [{"label": ..., "value": the snapshot's value, "unit": ...}, ...]
Json::Value values_json(const std::vector<MainValue>& values);

}  // namespace controller
