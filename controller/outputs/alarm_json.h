#pragma once
// The unit's state as JSON, as the status file, the control socket and the
// web page give it.

#include <json/value.h>

#include "controller/outputs/status_board.h"

namespace controller {

// The time in ISO 8601 with milliseconds and offset; null when not known.
Json::Value time_json(const LocalTime& time);

// An object per active alarm: id, alarm_id, name, level and since.
Json::Value active_alarms_json(const UnitStatus& unit);

}  // namespace controller
