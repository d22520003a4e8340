/*
 * Tells whether an alarm point is active in a data block, and supplies the point names as strings
 * that outlive the call.
 */
#include "kivrel/alarms/alarm_points.h"

#include "kivrel/snapshot/value_kinds.h"

namespace kivrel::alarms {

bool is_active(const Kivrel_Data_t& data, const AlarmPoint& point) {
  return snapshot::alarm_active(link::value_of(data, point.source));
}

const std::string& name_text(std::size_t i) {
  // Built on the first call, which C++ makes thread-safe, so the returned references stay valid; i
  // must be below kPointCount.
  static const std::array<std::string, kPointCount> names = [] {
    std::array<std::string, kPointCount> built;
    for (std::size_t k = 0; k < kPointCount; ++k) built[k] = kPoints[k].name;
    return built;
  }();
  return names[i];
}

}  // namespace kivrel::alarms
