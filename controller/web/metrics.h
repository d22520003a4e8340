#pragma once
// /metrics: every unit's state, counts, active alarms and main values in
// the Prometheus text exposition format (version 0.0.4), each sample with
// the unit's device_id as a label. A unit's values (measurements, on/off,
// operating mode, compressors) are left out while it is offline and until
// it completed a cycle; its state and counts are always there.

#include <string>
#include <vector>

#include "controller/outputs/status_board.h"

namespace controller::web {

inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// `version`: the controller's, for kivrel_build_info.
std::string metrics_text(const std::vector<UnitStatus>& units, const std::string& version);

// A measurement's metric name from its label and unit: "Return-air
// temperature" in °C is kivrel_return_air_temperature_celsius.
std::string measurement_name(const std::string& label, const std::string& unit);

}  // namespace controller::web
