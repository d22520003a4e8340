#include "controller/outputs/alarm_json.h"

namespace controller {

Json::Value active_alarms_json(const UnitStatus& unit, TimeJson time) {
  Json::Value alarms(Json::arrayValue);
  for (const auto& alarm : unit.active_alarms) {
    Json::Value item;
    item["id"] = alarm.id;
    item["alarm_id"] = alarm.alarm_id;
    item["name"] = alarm.name;
    item["level"] = alarm.level;
    item["since"] = time(alarm.since);
    alarms.append(item);
  }
  return alarms;
}

}  // namespace controller
