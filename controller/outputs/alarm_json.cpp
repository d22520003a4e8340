/*
 * Turns a unit's active alarms and their times into JSON values, in the order they are held.
 */
#include "controller/outputs/alarm_json.h"

#include "controller/local_time.h"

namespace controller {

Json::Value time_json(const LocalTime& time) {
  if (time.is_special()) return Json::Value();
  return iso_time_text(time);
}

Json::Value active_alarms_json(const UnitStatus& unit) {
  // Typed as an array so that no alarms give [], not null.
  Json::Value alarms(Json::arrayValue);
  for (const auto& alarm : unit.active_alarms) {
    Json::Value item;
    item["id"] = alarm.id;
    item["alarm_id"] = alarm.alarm_id;
    item["name"] = alarm.name;
    item["level"] = alarm.level;
    item["since"] = time_json(alarm.since);
    alarms.append(item);
  }
  return alarms;
}

}  // namespace controller
