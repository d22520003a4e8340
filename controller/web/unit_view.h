#pragma once
// What the page, /api/units and /metrics show of a unit, taken from the
// status board's copy of it.

#include <json/value.h>

#include <string>
#include <vector>

#include "controller/control/main_values.h"
#include "controller/outputs/status_board.h"

namespace controller::web {

// The unit's last snapshot as a document; null when it has none.
Json::Value snapshot_document(const UnitStatus& unit);

// The main values of the unit's last snapshot.
std::vector<MainValue> unit_values(const UnitStatus& unit);

// A value by its label; nullptr when the table has no such row.
const MainValue* value_labelled(const std::vector<MainValue>& values, const std::string& label);

// Everything /api/units tells of one unit.
Json::Value unit_json(const UnitStatus& unit);

}  // namespace controller::web
