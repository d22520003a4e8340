#include "kivrel/snapshot/snapshot.h"

#include <cstdio>

#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/value_kinds.h"

namespace kivrel::snapshot {

void write_rows(const Kivrel_Data_t& data, Json::Value& document) {
  Json::Value& alerts = document[kAlertArrayKey];
  for_each_row([&](const Row& row) {
    const std::uint16_t raw = link::value_of(data, row.source);
    document[row.key] = value_of_kind(row, raw);
    if (row.kind == Kind::AlarmPoint) alerts[row.key] = alarm_active(raw);
  });
}

TimeText update_time_text(const TTime& stamp) {
  TimeText text{};
  const int size = std::snprintf(text.chars, sizeof text.chars, "%u-%u-%u %u:%u:%u",
                                 unsigned{stamp.year}, unsigned{stamp.month},
                                 unsigned{stamp.day}, unsigned{stamp.hour},
                                 unsigned{stamp.minute}, unsigned{stamp.second});
  text.size = static_cast<std::size_t>(size);
  return text;
}

}  // namespace kivrel::snapshot
