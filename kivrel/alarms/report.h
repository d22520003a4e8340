#pragma once
// Reporting the alarm points to the host's boolean threshold check, each with
// the device's next running number.

#include "device/rule_tables.h"
#include "host/velk_device.h"
#include "kivrel/link/data_block.h"

namespace kivrel::alarms {

// Every point that the rule file's ALARM section gives a non-empty alarm id,
// under that id.
void report_by_rule_ids(VelkVDevice& device, const Kivrel_Data_t& data,
                        const device::TextTable& alarm_ids);

// The reduced list, under the one fixed id of the modes without rule ids.
void report_reduced_list(VelkVDevice& device, const Kivrel_Data_t& data);

}  // namespace kivrel::alarms
