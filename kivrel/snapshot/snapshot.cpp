#include "kivrel/snapshot/snapshot.h"

#include <array>
#include <cstdio>

#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/key_order.h"
#include "kivrel/snapshot/value_kinds.h"

namespace kivrel::snapshot {

namespace {

template <std::size_t N>
struct RowSet {
  std::array<const Row*, N> rows{};
  std::array<const char*, N> keys{};
};

// N must equal the number of rows the test takes: one more would write past the arrays, one fewer
// would leave a null key for KeyOrder to read.
template <std::size_t N>
RowSet<N> collect_rows(bool (*taken)(const Row&)) {
  RowSet<N> set;
  std::size_t next = 0;
  for_each_row([&](const Row& row) {
    if (!taken(row)) return;
    set.rows[next] = &row;
    set.keys[next] = row.key;
    ++next;
  });
  return set;
}

// The order of these four matters: they are initialized from top to bottom, and each KeyOrder
// reads the keys of a RowSet above it.
const RowSet<kRowCount> kAllRows = collect_rows<kRowCount>(any_row);
const RowSet<kAlarmRowCount> kAlarmRows = collect_rows<kAlarmRowCount>(is_alarm_row);
const KeyOrder<kRowCount> kRowKeyOrder(kAllRows.keys);
const KeyOrder<kAlarmRowCount> kAlarmKeyOrder(kAlarmRows.keys);

}  // namespace

// Every member is written in the order the document keeps them, which the
// document does not show: no member is written twice. A member that already
// holds its value is left as it is.
void write_rows(const Kivrel_Data_t& data, Json::Value& document) {
  Json::Value& alerts = document[Json::StaticString(kAlertArrayKey)];
  kRowKeyOrder.WriteMembers(document, [&](Json::Value& member, std::size_t i) {
    // i is the row's catalogue index, not its place in key order.
    const Row& row = *kAllRows.rows[i];
    Json::Value value = value_of_kind(row, link::value_of(data, row.source));
    if (!(member == value)) member.swap(value);
  });
  kAlarmKeyOrder.WriteMembers(alerts, [&](Json::Value& member, std::size_t i) {
    const Row& row = *kAlarmRows.rows[i];
    const bool active = alarm_active(link::value_of(data, row.source));
    // A new member is null, and asBool gives false for null, so without the isBool test an
    // inactive alarm would stay null.
    if (!(member.isBool() && member.asBool() == active)) member = active;
  });
}

TimeText update_time_text(const TTime& stamp) {
  TimeText text{};
  const int size =
      std::snprintf(text.chars, sizeof text.chars, "%u-%u-%u %u:%u:%u", unsigned{stamp.year},
                    unsigned{stamp.month}, unsigned{stamp.day}, unsigned{stamp.hour},
                    unsigned{stamp.minute}, unsigned{stamp.second});
  text.size = static_cast<std::size_t>(size);
  return text;
}

}  // namespace kivrel::snapshot
