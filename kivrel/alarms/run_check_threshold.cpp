/*
 * Reports a device's alarm points from its current data block, with b_mode_ choosing which list
 * goes out and under which ids. Each report advances the device's seq_no_, so the numbers run on
 * from one cycle to the next and skipped points leave no gap.
 */
#include <string>

#include "kivrel/alarms/alarm_points.h"
#include "kivrel/link/kivrel.h"

namespace {

using kivrel::alarms::kPoints;
using kivrel::alarms::name_text;

constexpr int kAlarmLevel = 2;

const std::string& fixed_alarm_id() {
  static const std::string id = "12017";
  return id;
}

// Reports point i under the alarm id, with the next running number.
void report(Kivrel& device, std::size_t i, const std::string& alarm_id) {
  const bool state = kivrel::alarms::is_active(device.data_, kPoints[i]);
  const unsigned short number = device.seq_no_++;
  const std::string& name = name_text(i);
  device.CheckThresholdBool(kAlarmLevel, alarm_id, alarm_id, name, name, state, number);
}

// Every point that the rule file gives a non-empty alarm id.
void report_by_rule_ids(Kivrel& device) {
  for (std::size_t i = 0; i < kPoints.size(); ++i) {
    // find leaves the map unchanged, where operator[] would insert an empty id for a point the
    // rule file does not list.
    const auto entry = device.alarm_id_map_.find(name_text(i));
    if (entry == device.alarm_id_map_.end() || entry->second.empty()) continue;
    report(device, i, entry->second);
  }
}

void report_reduced_list(Kivrel& device) {
  for (const std::size_t i : kivrel::alarms::kReducedList) report(device, i, fixed_alarm_id());
}

}  // namespace

void Kivrel::RunCheckThreshold() {
  switch (b_mode_) {
    case 1:
      report_by_rule_ids(*this);
      break;
    // These modes report no points here and leave seq_no_ as it was.
    case 2:
    case 3:
      break;
    // Any other value of b_mode_, 0 included, gets the reduced list.
    default:
      report_reduced_list(*this);
  }
}
