// The alarm points after every round, under the ids the rule mode gives them.

#include "device/rule_modes.h"
#include "kivrel/alarms/report.h"
#include "kivrel/kivrel.h"

void Kivrel::RunCheckThreshold() {
  switch (device::rule_mode(b_mode_).alarm_points) {
    case device::AlarmPointIds::RuleFile:
      kivrel::alarms::report_by_rule_ids(*this, data_, alarm_id_map_);
      break;
    case device::AlarmPointIds::Fixed: kivrel::alarms::report_reduced_list(*this, data_); break;
    case device::AlarmPointIds::None: break;
  }
}
