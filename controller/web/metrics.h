#pragma once
// /metrics: every unit's state, counts and main measurements in the
// Prometheus text exposition format (version 0.0.4), a sample per unit with
// its device_id as the label.

#include <string>
#include <vector>

#include "controller/outputs/status_board.h"

namespace controller::web {

inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const std::vector<UnitStatus>& units);

// A measurement's metric name from its label and unit: "Return-air
// temperature" in °C is kivrel_return_air_temperature_celsius.
std::string measurement_name(const std::string& label, const std::string& unit);

}  // namespace controller::web
