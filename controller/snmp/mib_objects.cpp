#include "controller/snmp/mib_objects.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "controller/local_time.h"
#include "controller/snmp/mib_root.h"

namespace controller::snmp {

namespace {

// The arcs below kivrelMIB.
constexpr unsigned long kNotifications = 0;
constexpr unsigned long kObjects = 1;
// An entry's arcs are followed by the column and then the row's index, so the address (column 3)
// of unit 7 is kivrelMIB.1.1.1.3.7.
constexpr unsigned long kUnitEntry[] = {kObjects, 1, 1};
constexpr unsigned long kValueEntry[] = {kObjects, 2, 1};
constexpr unsigned long kAlarmEntry[] = {kObjects, 3, 1};
constexpr unsigned long kEventObjects[] = {kObjects, 4};

// These are the arcs sent on the wire, counted up from kLine = 2 to kLastError = 10. A name put in
// between would renumber every column after it.
enum UnitColumn : unsigned long {
  kLine = 2,
  kAddress,
  kCommState,
  kCommSince,
  kLastCycle,
  kCyclesCompleted,
  kCyclesFailed,
  kRequestsRetried,
  kLastError,
};
enum AlarmColumn : unsigned long { kPointId = 2, kName, kLevel, kSince };
enum EventObject : unsigned long { kEventTime = 1, kEventReason };
enum Notification : unsigned long { kAlarmRaised = 1, kAlarmCleared, kUnitOffline, kUnitOnline };
constexpr long long kOnline = 1;
constexpr long long kOffline = 2;

// The sizes the module gives its texts.
constexpr std::size_t kLineSize = 255;
constexpr std::size_t kTextSize = 1024;
constexpr std::size_t kPointIdSize = 64;
constexpr std::size_t kNameSize = 255;

// snmpTrapOID.0, SNMPv2-MIB.
const Oid kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

template <std::size_t N>
Oid column_oid(const unsigned long (&entry)[N], unsigned long column,
               std::initializer_list<unsigned long> index) {
  Oid oid(std::begin(kMibRoot), std::end(kMibRoot));
  oid.insert(oid.end(), std::begin(entry), std::end(entry));
  oid.push_back(column);
  oid.insert(oid.end(), index.begin(), index.end());
  return oid;
}

MibValue integer(long long value) { return {MibValue::Type::Integer, value, {}, {}}; }
MibValue counter(long long value) { return {MibValue::Type::Counter64, value, {}, {}}; }
MibValue octets(std::string value) {
  return {MibValue::Type::OctetString, 0, std::move(value), {}};
}
MibValue text(std::string_view value, std::size_t most) { return octets(utf8_start(value, most)); }

// Collects the objects of one answer or notification. Either way of taking the list out needs an
// rvalue, because it moves the list away and leaves the collection spent.
class Objects {
 public:
  void AddAt(Oid oid, MibValue value) { objects_.push_back({std::move(oid), std::move(value)}); }
  template <std::size_t N>
  void Add(const unsigned long (&entry)[N], unsigned long column,
           std::initializer_list<unsigned long> index, MibValue value) {
    AddAt(column_oid(entry, column, index), std::move(value));
  }
  // A DateAndTime column: no instance without a time.
  template <std::size_t N>
  void AddTime(const unsigned long (&entry)[N], unsigned long column,
               std::initializer_list<unsigned long> index, const LocalTime& time) {
    std::string octets_of_time = date_and_time(time);
    if (!octets_of_time.empty()) Add(entry, column, index, octets(std::move(octets_of_time)));
  }
  // Vectors compare arc by arc, which is the order SNMP walks a table in. The column arc comes
  // before the index, so with units 3 and 7 the result runs 2.3, 2.7, 3.3, 3.7: column by column,
  // not row by row.
  std::vector<MibObject> Sorted() && {
    std::sort(objects_.begin(), objects_.end(),
              [](const MibObject& a, const MibObject& b) { return a.oid < b.oid; });
    return std::move(objects_);
  }
  // Unsorted, because snmpTrapOID.0 was added first and has to stay first.
  std::vector<MibObject> InOrder() && { return std::move(objects_); }

 private:
  std::vector<MibObject> objects_;
};

void add_unit(Objects& objects, const UnitView& unit) {
  const unsigned long id = unit.identity.device_id;
  const UnitStatus& status = unit.status;
  objects.Add(kUnitEntry, kLine, {id}, text(unit.identity.line, kLineSize));
  objects.Add(kUnitEntry, kAddress, {id}, integer(unit.identity.address));
  objects.Add(kUnitEntry, kCommState, {id}, integer(status.online ? kOnline : kOffline));
  objects.AddTime(kUnitEntry, kCommSince, {id}, status.since);
  // Unlike the other times this column is there for every unit: before a first cycle it holds an
  // empty octet string, where AddTime would have left the instance out.
  objects.Add(kUnitEntry, kLastCycle, {id},
              octets(status.last_cycle ? date_and_time(*status.last_cycle) : ""));
  objects.Add(kUnitEntry, kCyclesCompleted, {id}, counter(status.cycles_completed));
  objects.Add(kUnitEntry, kCyclesFailed, {id}, counter(status.cycles_failed));
  objects.Add(kUnitEntry, kRequestsRetried, {id}, counter(status.requests_retried));
  objects.Add(kUnitEntry, kLastError, {id}, text(status.last_error, kTextSize));
}

// The pointer leads into `values` and holds only as long as that vector is neither changed nor
// destroyed.
const MainValue* value_labelled(const std::vector<MainValue>& values, std::string_view label) {
  const auto found = std::find_if(values.begin(), values.end(),
                                  [&](const MainValue& value) { return value.label == label; });
  return found == values.end() ? nullptr : &*found;
}

// `values.values` must not be null, as it is dereferenced untested. The time takes column 1, which
// kValueColumns leaves free by starting at 2.
void add_values(Objects& objects, unsigned long id, const UnitValues& values) {
  objects.AddTime(kValueEntry, 1, {id}, values.time);
  for (const ValueColumn& column : kValueColumns) {
    const MainValue* value = value_labelled(*values.values, column.label);
    // A value the unit did not give has no instance in the table, rather than a zero or an empty
    // text.
    if (value == nullptr || value->raw.isNull()) continue;
    if (!column.tenths) {
      objects.Add(kValueEntry, column.column, {id}, text(value->value, kTextSize));
    } else if (const auto tenths = tenths_of(value->raw)) {
      objects.Add(kValueEntry, column.column, {id}, integer(*tenths));
    }
  }
}

// Shared by the alarm table and the alarm notifications, so both name an alarm by the same row:
// the unit's id, then the alarm's index.
void add_alarm_columns(Objects& objects, unsigned long id, const IndexedAlarm& indexed) {
  const ActiveAlarm& alarm = indexed.alarm;
  objects.Add(kAlarmEntry, kPointId, {id, indexed.index}, text(alarm.alarm_id, kPointIdSize));
  objects.Add(kAlarmEntry, kName, {id, indexed.index}, text(alarm.name, kNameSize));
  objects.Add(kAlarmEntry, kLevel, {id, indexed.index}, integer(alarm.level));
  objects.AddTime(kAlarmEntry, kSince, {id, indexed.index}, alarm.since);
}

Objects notification(Notification kind) {
  Objects objects;
  // The trap's own identifier is its value here: kUnitOffline, for one, gives kivrelMIB.0.3.
  MibValue trap{MibValue::Type::ObjectId, 0, {}, mib_oid({kNotifications, kind})};
  objects.AddAt(kSnmpTrapOid, std::move(trap));
  return objects;
}

}  // namespace

Oid mib_oid(std::initializer_list<unsigned long> arcs) {
  Oid oid(std::begin(kMibRoot), std::end(kMibRoot));
  oid.insert(oid.end(), arcs.begin(), arcs.end());
  return oid;
}

std::vector<MibObject> mib_objects(const std::vector<UnitView>& units) {
  Objects objects;
  for (const UnitView& unit : units) {
    add_unit(objects, unit);
    if (unit.values) add_values(objects, unit.identity.device_id, *unit.values);
    for (const IndexedAlarm& alarm : unit.alarms)
      add_alarm_columns(objects, unit.identity.device_id, alarm);
  }
  return std::move(objects).Sorted();
}

std::vector<MibObject> alarm_notification(unsigned device_id, const IndexedAlarm& alarm,
                                          bool raised, const LocalTime& time) {
  Objects objects = notification(raised ? kAlarmRaised : kAlarmCleared);
  add_alarm_columns(objects, device_id, alarm);
  // The event objects are scalars, not table columns, so their index is the single instance 0.
  objects.AddTime(kEventObjects, kEventTime, {0}, time);
  return std::move(objects).InOrder();
}

std::vector<MibObject> communication_notification(const UnitIdentity& unit, bool online,
                                                  const LocalTime& since, std::string_view reason) {
  Objects objects = notification(online ? kUnitOnline : kUnitOffline);
  const unsigned long id = unit.device_id;
  objects.Add(kUnitEntry, kLine, {id}, text(unit.line, kLineSize));
  objects.Add(kUnitEntry, kAddress, {id}, integer(unit.address));
  objects.Add(kUnitEntry, kCommState, {id}, integer(online ? kOnline : kOffline));
  objects.AddTime(kUnitEntry, kCommSince, {id}, since);
  objects.Add(kEventObjects, kEventReason, {0}, text(reason, kTextSize));
  return std::move(objects).InOrder();
}

std::string date_and_time(const LocalTime& time) {
  if (time.is_special()) return "";
  const auto date = time.date();
  const auto clock = time.time_of_day();
  const unsigned year = date.year();
  const long long deciseconds =
      clock.fractional_seconds() * 10 / boost::posix_time::time_duration::ticks_per_second();
  // The local time read as if it were UTC, less the time it is in UTC.
  const double as_utc =
      static_cast<double>(
          (time - LocalTime(boost::gregorian::date(1970, 1, 1))).total_milliseconds()) /
      1000.0;
  const long offset_minutes = std::lround((as_utc - unix_seconds(time)) / 60.0);
  const long from_utc = std::labs(offset_minutes);
  return {static_cast<char>(year >> 8),
          static_cast<char>(year & 0xFF),
          static_cast<char>(date.month().as_number()),
          static_cast<char>(date.day().as_number()),
          static_cast<char>(clock.hours()),
          static_cast<char>(clock.minutes()),
          static_cast<char>(clock.seconds()),
          static_cast<char>(deciseconds),
          offset_minutes < 0 ? '-' : '+',
          static_cast<char>(from_utc / 60),
          static_cast<char>(from_utc % 60)};
}

// With the three bytes 61 C3 A9 and `most` 2, the byte at 2 is a continuation, so the end steps
// back to 1 and only the first character is left. Reading text[most] is within bounds because a
// text that fits has already been returned.
std::string utf8_start(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  std::size_t end = most;
  // Back over continuation bytes to the start of the character cut through.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// 24.3 becomes 243. Anything whose tenths pass 2147483647, the top of SNMP's 32-bit INTEGER, gives
// none, and so does an infinity or NaN; the test has to come before the cast, which is undefined
// for those.
std::optional<long long> tenths_of(const Json::Value& value) {
  if (!value.isNumeric() || value.isBool()) return std::nullopt;
  const double tenths = std::round(value.asDouble() * 10);
  if (!std::isfinite(tenths) || std::fabs(tenths) > 2147483647.0) return std::nullopt;
  return static_cast<long long>(tenths);
}

}  // namespace controller::snmp
