#pragma once
// The unit's main values, read from its snapshot: on/off, operating mode,
// return-air and supply-air temperature and humidity, set points,
// compressors. `kivrel-host values` (the main job's summary) and
// `kivrel-host ctl values` both print this table.

#include <json/value.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/row.h"

namespace controller {

struct MainValue {
  std::string label;
  std::string value;  // as shown; "-" when the snapshot lacks it
  std::string unit;   // empty for a state
  Json::Value raw;    // the snapshot's own value; null when it lacks it
};

std::vector<MainValue> main_values(const Json::Value& snapshot);

// The same table for the block, from the few members of its snapshot that
// the table reads, without writing the whole snapshot.
std::vector<MainValue> main_values(const Kivrel_Data_t& data);

// A value's name in a topic or an address: its label in lower case, each
// run of other characters than letters and digits one dash
// ("On/off" -> "on-off").
std::string value_slug(std::string_view label);

// The value the snapshot of the block shows under the main value's label,
// as main_values' `raw` would be, without writing the whole snapshot; null
// for a label that is not a main value.
Json::Value main_value_of(const Kivrel_Data_t& data, std::string_view label);

// The catalogue's row published from the point; every point of the table
// above has one.
const kivrel::snapshot::Row& catalogue_row(kivrel::link::Point point);

// Whether the row is one of the operating mode's: the unit stopped, or one
// of the first five mode bits. Its mode is the key's text after the dash.
bool names_a_mode(const kivrel::snapshot::Row& row);
std::string mode_of(const kivrel::snapshot::Row& row);

// The snapshot's own time stamp, the unit's clock as the device writes it
// (2024-3-5 8:7:9); not a date when it has none.
boost::posix_time::ptime snapshot_time(const Json::Value& snapshot);

// Aligned rows, each indented by two blanks and ended by a line feed.
std::string values_table(const std::vector<MainValue>& values);

// [{"label": ..., "value": the snapshot's value, "unit": ...}, ...]
Json::Value values_json(const std::vector<MainValue>& values);

}  // namespace controller
