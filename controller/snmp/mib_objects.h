#pragma once
// KIVREL-MIB as plain values: the objects the subagent serves, in the order
// of their object identifiers, and the variables of its notifications, from
// what is known of the units. Nothing here speaks to the SNMP agent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/control/main_values.h"
#include "controller/outputs/status_board.h"

namespace controller::snmp {

using Oid = std::vector<unsigned long>;

struct MibValue {
  enum class Type { Integer, Counter64, OctetString, ObjectId };
  Type type = Type::Integer;
  long long integer = 0;  // Integer and Counter64
  std::string octets;     // OctetString
  Oid oid;                // ObjectId
};

struct MibObject {
  Oid oid;
  MibValue value;
};

// Where a unit is reached, from its configuration.
struct UnitIdentity {
  unsigned device_id = 0;
  std::string line;
  int address = 0;
};

// A unit's main values, as `kivrel-host ctl values` shows them, and the time
// of the cycle they come from; cycles with the same values share them.
struct UnitValues {
  LocalTime time;
  std::shared_ptr<const std::vector<MainValue>> values;
};

// An active alarm with the index the alarm table gives it.
struct IndexedAlarm {
  unsigned index = 0;
  ActiveAlarm alarm;
};

struct UnitView {
  UnitIdentity identity;
  UnitStatus status;
  std::optional<UnitValues> values;  // none before its first completed cycle
  std::vector<IndexedAlarm> alarms;
};

// Every object of the unit, value and alarm tables, sorted by identifier.
std::vector<MibObject> mib_objects(const std::vector<UnitView>& units);

// The variables of a notification, snmpTrapOID.0 first.
std::vector<MibObject> alarm_notification(unsigned device_id, const IndexedAlarm& alarm,
                                          bool raised, const LocalTime& time);
std::vector<MibObject> communication_notification(const UnitIdentity& unit, bool online,
                                                  const LocalTime& since, std::string_view reason);

// The full identifier of kivrelMIB followed by `arcs`.
Oid mib_oid(std::initializer_list<unsigned long> arcs);

// DateAndTime's eleven octets for a local time, with the offset from UTC
// the system's time zone has then; empty for none.
std::string date_and_time(const LocalTime& time);

// The longest start of `text` of at most `most` bytes that ends on a whole
// UTF-8 character.
std::string utf8_start(std::string_view text, std::size_t most);

// A main value in tenths of its unit; none for a value that is not a number.
std::optional<long long> tenths_of(const Json::Value& value);

// The value-table column of each main value, by its label in
// `kivrel-host ctl values`.
struct ValueColumn {
  unsigned column;
  std::string_view label;
  bool tenths;  // a number, served in tenths; else the text shown
};
inline constexpr ValueColumn kValueColumns[] = {
    {2, "On/off", false},
    {3, "Operating mode", false},
    {4, "Return-air temperature", true},
    {5, "Return-air humidity", true},
    {6, "Supply-air temperature", true},
    {7, "Supply-air humidity", true},
    {8, "Supply-air temperature set point", true},
    {9, "Humidity set point", true},
    {10, "Return-air temperature set point", true},
    {11, "Compressor 1", false},
    {12, "Compressor 1 control", false},
    {13, "Compressor 2", false},
    {14, "Compressor 2 control", false},
};

}  // namespace controller::snmp
