/*
 * Walks the alarm points in catalogue order and passes their states to the device's boolean
 * threshold check, either under the ids of a rule table or under one fixed id. Both walks end in
 * the same helper, which draws the running number from the device. A point that is skipped
 * therefore uses up no number.
 */
#include "kivrel/alarms/report.h"

#include <string>

#include "kivrel/alarms/alarm_points.h"

namespace kivrel::alarms {
namespace {

constexpr int kAlarmLevel = 2;

const std::string& fixed_alarm_id() {
  static const std::string id = "12017";
  return id;
}

// Reports point i under the alarm id, with the next running number.
void report(VelkVDevice& device, const Kivrel_Data_t& data, std::size_t i,
            const std::string& alarm_id) {
  const bool state = is_active(data, kPoints[i]);
  // The point carries the old value; after 65535 the unsigned short wraps to 0.
  const unsigned short number = device.seq_no_++;
  const std::string& name = name_text(i);
  device.CheckThresholdBool(kAlarmLevel, alarm_id, alarm_id, name, name, state, number);
}

}  // namespace

void report_by_rule_ids(VelkVDevice& device, const Kivrel_Data_t& data,
                        const device::TextTable& alarm_ids) {
  for (std::size_t i = 0; i < kPoints.size(); ++i) {
    const auto entry = alarm_ids.find(name_text(i));
    if (entry == alarm_ids.end() || entry->second.empty()) continue;
    report(device, data, i, entry->second);
  }
}

void report_reduced_list(VelkVDevice& device, const Kivrel_Data_t& data) {
  for (const std::size_t i : kReducedList) report(device, data, i, fixed_alarm_id());
}

}  // namespace kivrel::alarms
