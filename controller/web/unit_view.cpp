#include "controller/web/unit_view.h"

#include "controller/outputs/alarm_json.h"
#include "controller/outputs/block_snapshot.h"

namespace controller::web {

Json::Value snapshot_document(const UnitStatus& unit) { return snapshot_of_block(unit.block); }

std::vector<MainValue> unit_values(const UnitStatus& unit) {
  return main_values(snapshot_document(unit));
}

// The pointer leads into `values`, so it holds only while that vector lives unchanged; the first
// of several equal labels wins.
const MainValue* value_labelled(const std::vector<MainValue>& values, const std::string& label) {
  for (const auto& value : values)
    if (value.label == label) return &value;
  return nullptr;
}

namespace {

Json::Value changes_json(const UnitStatus& unit) {
  // An array from the start, so that a unit without changes gives [] and not null.
  Json::Value list(Json::arrayValue);
  for (const auto& change : unit.recent_alarm_changes) {
    Json::Value item;
    item["time"] = time_json(change.time);
    item["alarm_id"] = change.alarm_id;
    item["name"] = change.name;
    item["text"] = change.text;
    item["level"] = change.level;
    item["raised"] = change.raised;
    list.append(item);
  }
  return list;
}

Json::Value communication_json(const UnitStatus& unit) {
  Json::Value list(Json::arrayValue);
  for (const auto& event : unit.recent_communication) {
    Json::Value item;
    item["time"] = time_json(event.time);
    item["online"] = event.online;
    item["reason"] = event.reason;
    list.append(item);
  }
  return list;
}

}  // namespace

Json::Value unit_json(const UnitStatus& unit) {
  Json::Value json;
  json["device_id"] = unit.device_id;
  json["online"] = unit.online;
  json["since"] = time_json(unit.since);
  // The member is there even before a first cycle, as null.
  json["last_cycle"] = unit.last_cycle ? time_json(*unit.last_cycle) : Json::Value();
  json["last_cycle_seconds"] = unit.last_cycle_seconds;
  json["cycles_completed"] = Json::Int64(unit.cycles_completed);
  json["cycles_failed"] = Json::Int64(unit.cycles_failed);
  json["requests_retried"] = Json::Int64(unit.requests_retried);
  json["last_error"] = unit.last_error;
  json["active_alarms"] = active_alarms_json(unit);
  // Built once, so that "values" and "snapshot" come from the same document.
  const Json::Value snapshot = snapshot_document(unit);
  json["values"] = values_json(main_values(snapshot));
  json["recent_alarm_changes"] = changes_json(unit);
  json["recent_communication"] = communication_json(unit);
  json["snapshot"] = snapshot;
  return json;
}

}  // namespace controller::web
