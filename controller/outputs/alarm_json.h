#pragma once
// The unit's active alarms as JSON, as the control socket and the web page
// give them; each names its times in its own form.

#include <json/value.h>

#include "controller/outputs/status_board.h"

namespace controller {

using TimeJson = Json::Value (*)(const LocalTime&);

// An object per active alarm: id, alarm_id, name, level and since.
Json::Value active_alarms_json(const UnitStatus& unit, TimeJson time);

}  // namespace controller
