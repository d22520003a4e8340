#pragma once
// The unit's alarm points: the catalogue's alarm rows, in catalogue order.
// The full list is reported under rule-file ids; the reduced list, without
// the register smoke alarm, under the fixed id of the modes without rules.

#include <array>
#include <cstddef>
#include <string>

#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/catalogue.h"

namespace kivrel::alarms {

struct AlarmPoint {
  const char* name;
  link::Point source;
};

inline constexpr std::size_t kPointCount = snapshot::kAlarmRowCount;

constexpr std::array<AlarmPoint, kPointCount> collect_points() {
  std::array<AlarmPoint, kPointCount> points{};
  std::size_t next = 0;
  snapshot::for_each_row([&](const snapshot::Row& row) {
    if (row.kind == snapshot::Kind::AlarmPoint) points[next++] = AlarmPoint{row.key, row.source};
  });
  return points;
}

inline constexpr std::array<AlarmPoint, kPointCount> kPoints = collect_points();

// The one point the reduced list leaves out.
inline constexpr link::Point kRegisterSmokeAlarm = link::reg(8002);

constexpr bool is_register_smoke_alarm(const AlarmPoint& point) {
  return point.source.space == kRegisterSmokeAlarm.space &&
         point.source.offset == kRegisterSmokeAlarm.offset;
}

// Positions in kPoints of the reduced list's points, in order.
constexpr std::array<std::size_t, kPointCount - 1> collect_reduced_list() {
  std::array<std::size_t, kPointCount - 1> positions{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < kPointCount; ++i)
    if (!is_register_smoke_alarm(kPoints[i])) positions[next++] = i;
  return positions;
}

inline constexpr std::array<std::size_t, kPointCount - 1> kReducedList = collect_reduced_list();

// It is the 58th point; the reduced list runs on with the 59th.
static_assert(is_register_smoke_alarm(kPoints[57]));
static_assert(kReducedList[56] == 56 && kReducedList[57] == 58);

// A point is active when its stored bit byte or register word is non-zero,
// as its "AlertArray" flag shows.
bool is_active(const Kivrel_Data_t& data, const AlarmPoint& point);

// The point's name at position i of kPoints, built once and kept.
const std::string& name_text(std::size_t i);

}  // namespace kivrel::alarms
