// KIVREL-MIB as values, without an agent: the octets of a DateAndTime, texts
// cut on whole UTF-8 characters, tenths, the value columns against the main
// values table, the objects of the tables in identifier order, and the SNMP
// sink's alarm indexes and notifications.
#include "controller/snmp/mib_objects.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "controller/input_text.h"
#include "controller/snmp/mib_root.h"
#include "controller/snmp/snmp_sink.h"
#include "kivrel/snapshot/catalogue.h"

namespace controller::snmp {
namespace {

using boost::posix_time::time_from_string;

// The process's time zone while the object lives.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

// The zones are POSIX TZ texts, whose sign runs against the usual one: "CET-1" is one hour ahead
// of UTC and "EST5" five hours behind. octets is a std::string built from a brace list because its
// zero octets would end a plain C string.
struct TimeCase {
  const char* name;
  const char* zone;
  const char* time;
  std::string octets;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TimeCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.name; }

class DateAndTimeOctets : public ::testing::TestWithParam<TimeCase> {};

// The zone is in force before the conversion runs and is put back at the end of the test body,
// also when the expectation fails.
TEST_P(DateAndTimeOctets, GiveTheLocalTimeAndItsOffsetFromUtc) {
  const TimeZone zone(GetParam().zone);
  EXPECT_EQ(date_and_time(time_from_string(GetParam().time)), GetParam().octets);
}

const TimeCase kTimes[] = {
    {"Utc", "UTC0", "2026-12-21 10:54:30.120", {'\x07', '\xea', 12, 21, 10, 54, 30, 1, '+', 0, 0}},
    {"WinterInBerlin",
     "CET-1CEST,M3.5.0,M10.5.0/3",
     "2026-01-05 23:59:59.999",
     {'\x07', '\xea', 1, 5, 23, 59, 59, 9, '+', 1, 0}},
    {"SummerInBerlin",
     "CET-1CEST,M3.5.0,M10.5.0/3",
     "2026-07-01 00:00:00",
     {'\x07', '\xea', 7, 1, 0, 0, 0, 0, '+', 2, 0}},
    {"WestOfUtc",
     "EST5EDT,M3.2.0,M11.1.0",
     "2026-12-21 08:00:00.500",
     // clang-format off
     {'\x07', '\xea', 12, 21, 8, 0, 0, 5, '-', 5, 0}},
    {"HalfHourOffset", "IST-5:30", "2026-12-21 08:00:00", {'\x07', '\xea', 12, 21, 8, 0, 0, 0, '+', 5, 30}},
    // clang-format on
};

// The last argument turns a case's name into the end of the test's name. googletest accepts
// letters, digits and underscores there, and each name must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Times, DateAndTimeOctets, ::testing::ValuesIn(kTimes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DateAndTimeOctets, AreNoneForATimeNotKnown) { EXPECT_EQ(date_and_time(LocalTime()), ""); }

// most counts bytes, not characters.
struct CutCase {
  const char* name;
  std::string text;
  std::size_t most;
  std::string start;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class Utf8Start : public ::testing::TestWithParam<CutCase> {};

// With "a", a three-byte character and "b", limits 2 and 3 both end inside the character, so the
// cut steps back to "a"; limit 4 takes the character whole. The cases write "b" as a literal of
// its own, since a hex escape takes every hex digit that follows and would swallow it.
TEST_P(Utf8Start, EndsOnAWholeCharacter) {
  EXPECT_EQ(utf8_start(GetParam().text, GetParam().most), GetParam().start);
}

// "\xe4\xb8\xad" is one character of three bytes.
const CutCase kCuts[] = {
    {"ShortEnough", "abc", 10, "abc"},
    {"ExactlyTheSize", "abc", 3, "abc"},
    {"AsciiCut", "abcdef", 3, "abc"},
    {"CutInsideACharacter",
     "a\xe4\xb8\xad"
     "b",
     2, "a"},
    {"CutAtTheLastByteOfACharacter",
     "a\xe4\xb8\xad"
     "b",
     3, "a"},
    {"CutAfterACharacter",
     "a\xe4\xb8\xad"
     "b",
     4, "a\xe4\xb8\xad"},
    {"NothingFits", "\xe4\xb8\xad", 2, ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, Utf8Start, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// No tenths means that the value cannot be served as a number.
struct TenthsCase {
  const char* name;
  Json::Value value;
  std::optional<long long> tenths;
};

void PrintTo(const TenthsCase& c, std::ostream* out) { *out << c.name; }

class Tenths : public ::testing::TestWithParam<TenthsCase> {};

TEST_P(Tenths, OfAMainValue) { EXPECT_EQ(tenths_of(GetParam().value), GetParam().tenths); }

// 49.299999999999997 must give 493 and not 492, so a product just under a whole number may not be
// cut. The text "24.2" is not converted although it reads as a number. 1e12 would be 1e13 tenths,
// which a long long still holds, so the accepted range is narrower than the result type.
const TenthsCase kTenths[] = {
    {"OneDecimal", 24.2, 242},
    {"NotExactInBinary", 49.299999999999997, 493},
    {"Negative", -3.5, -35},
    {"Whole", 18, 180},
    {"Text", "24.2", std::nullopt},
    {"Truth", true, std::nullopt},
    {"Missing", Json::Value(), std::nullopt},
    {"TooLarge", 1e12, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Values, Tenths, ::testing::ValuesIn(kTenths),
                         [](const auto& info) { return std::string(info.param.name); });

// The snapshot's member published from a point.
std::string snapshot_key(const kivrel::link::Point& point) {
  // Stays empty when no row has the point; of several matching rows, the last one visited would
  // win.
  std::string key;
  kivrel::snapshot::for_each_row([&](const kivrel::snapshot::Row& row) {
    // Space and offset are compared together, because an offset alone does not say which space it
    // counts in.
    if (row.source.space == point.space && row.source.offset == point.offset) key = row.key;
  });
  return key;
}

// Reads the file anew on each call, so a test may change the document it gets without touching
// another test's.
Json::Value plausible_snapshot() {
  return read_json_file(KIVREL_TEST_DATA_DIR "/snapshot/data/plausible.golden.json", "snapshot");
}

// The sizes are asserted first because the loop indexes both tables with the same i. The first row
// is served in column 2, so row i has column i + 2: return-air temperature, row 2, is column 4.
TEST(ValueColumns, AreTheRowsOfTheMainValuesTableInItsOrder) {
  const auto values = main_values(plausible_snapshot());
  ASSERT_EQ(values.size(), std::size(kValueColumns));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].label, kValueColumns[i].label);
    EXPECT_EQ(kValueColumns[i].column, i + 2) << values[i].label;
    // Numbers come with their unit and are served in tenths.
    EXPECT_EQ(kValueColumns[i].tenths, !values[i].unit.empty()) << values[i].label;
  }
}

// Takes the arcs below the MIB's root. In a table cell they end in the column and then the row's
// index: 1,1,1,2,12 is column 2 of the unit table for unit 12, and 1,3,1,2,12,4 is column 2 of the
// alarm table for alarm 4 of unit 12.
Oid oid_of(std::initializer_list<unsigned long> arcs) { return mib_oid(arcs); }

// A unit before its first completed cycle: values and the time of the last cycle are left unset,
// for the tests to fill in where they need them.
UnitView unit_view(unsigned device_id) {
  UnitView view;
  view.identity = {device_id, "/dev/ttyUSB0", 7};
  view.status.device_id = device_id;
  view.status.since = time_from_string("2026-12-21 10:00:00");
  // More than 4294967295, the most that 32 bits hold, so a counter cut to 32 bits would show.
  view.status.cycles_completed = 5000000000LL;
  return view;
}

// The pointer leads into `objects`, so the vector has to outlive it. Null means that the object
// has no instance.
const MibValue* find(const std::vector<MibObject>& objects, const Oid& oid) {
  for (const auto& object : objects)
    if (object.oid == oid) return &object.value;
  return nullptr;
}

TEST(MibObjects, AreInIdentifierOrderAcrossUnitsAndTables) {
  std::vector<UnitView> units{unit_view(12), unit_view(3)};
  units[0].alarms.push_back(
      {4, {"a", "0401002003", "name", 2, 0, time_from_string("2026-12-21 10:01:00")}});
  const auto objects = mib_objects(units);
  ASSERT_FALSE(objects.empty());
  for (std::size_t i = 1; i < objects.size(); ++i) EXPECT_LT(objects[i - 1].oid, objects[i].oid);
  // The unit table's line column: unit 3 before unit 12.
  EXPECT_EQ(objects[0].oid, oid_of({1, 1, 1, 2, 3}));
  EXPECT_EQ(objects[1].oid, oid_of({1, 1, 1, 2, 12}));
  ASSERT_NE(find(objects, oid_of({1, 3, 1, 2, 12, 4})), nullptr);
  EXPECT_EQ(find(objects, oid_of({1, 3, 1, 2, 12, 4}))->octets, "0401002003");
  const MibValue* cycles = find(objects, oid_of({1, 1, 1, 7, 3}));
  ASSERT_NE(cycles, nullptr);
  EXPECT_EQ(cycles->type, MibValue::Type::Counter64);
  EXPECT_EQ(cycles->integer, 5000000000LL);
  // No completed cycle yet: an empty time, and no values row.
  EXPECT_EQ(find(objects, oid_of({1, 1, 1, 6, 3}))->octets, "");
  EXPECT_EQ(find(objects, oid_of({1, 2, 1, 1, 3})), nullptr);
}

// One member is taken out of the snapshot before main_values reads it. The cell of that value must
// be absent, not zero or empty, while the other cells of the row are still served.
TEST(MibObjects, HaveNoInstanceForAValueTheUnitDidNotGive) {
  UnitView unit = unit_view(1);
  Json::Value document = plausible_snapshot();
  // The key is looked up by its point, so the test holds even if the catalogue renames the member.
  document.removeMember(snapshot_key(kivrel::link::reg(8005)));
  unit.values = UnitValues{time_from_string("2026-12-21 10:00:05"),
                           std::make_shared<const std::vector<MainValue>>(main_values(document))};
  const auto objects = mib_objects({unit});
  EXPECT_EQ(find(objects, oid_of({1, 2, 1, 4, 1})), nullptr);  // return-air temperature
  const MibValue* humidity = find(objects, oid_of({1, 2, 1, 5, 1}));
  ASSERT_NE(humidity, nullptr);
  EXPECT_EQ(humidity->type, MibValue::Type::Integer);
  // Served in tenths: 250 stands for 25.0.
  EXPECT_EQ(humidity->integer, 250);
  const MibValue* compressor = find(objects, oid_of({1, 2, 1, 11, 1}));
  ASSERT_NE(compressor, nullptr);
  // Column 11 is row 9 of the main values, as the first row has column 2. It has no unit, so it is
  // compared as text.
  EXPECT_EQ(compressor->octets, main_values(document)[9].value);
}

// The line is 254 + 3 = 257 bytes long. A limit of 255 or 256 would end inside the last character,
// so the whole character has to go and 254 bytes stay.
TEST(MibObjects, CutALongTextOnAWholeCharacter) {
  UnitView unit = unit_view(1);
  unit.identity.line = std::string(254, 'x') + "\xe4\xb8\xad";
  const auto objects = mib_objects({unit});
  EXPECT_EQ(find(objects, oid_of({1, 1, 1, 2, 1}))->octets, std::string(254, 'x'));
}

TEST(Notifications, BeginWithTheirTrapOidAndNameTheAlarmsRow) {
  const IndexedAlarm alarm{
      9, {"a", "0401002003", "name", 2, 0, time_from_string("2026-12-21 10:01:00")}};
  const auto raised = alarm_notification(4, alarm, true, time_from_string("2026-12-21 10:01:00"));
  const auto cleared = alarm_notification(4, alarm, false, time_from_string("2026-12-21 10:02:00"));
  const Oid trap_oid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised[0].oid, trap_oid);
  EXPECT_EQ(raised[0].value.oid, oid_of({0, 1}));
  EXPECT_EQ(cleared[0].value.oid, oid_of({0, 2}));
  EXPECT_EQ(raised[1].oid, oid_of({1, 3, 1, 2, 4, 9}));
  EXPECT_EQ(cleared[1].oid, oid_of({1, 3, 1, 2, 4, 9}));
  const auto offline = communication_notification({4, "127.0.0.1:1502", 1}, false,
                                                  time_from_string("2026-12-21 10:03:00"), "gone");
  EXPECT_EQ(offline[0].value.oid, oid_of({0, 3}));
  EXPECT_EQ(offline.back().oid, oid_of({1, 4, 2, 0}));
  EXPECT_EQ(offline.back().value.octets, "gone");
}

// The device is the one unit that the sinks below are built with.
AlarmChanged alarm_change(const char* alarm_id, bool raised) {
  AlarmChanged event;
  event.device_id = 1;
  event.time = time_from_string("2026-12-21 10:01:00");
  event.id = alarm_id;
  event.alarm_id = alarm_id;
  event.name = "name";
  event.level = 2;
  event.raised = raised;
  return event;
}

// The index of the alarm row a notification names.
unsigned long alarm_index(const std::vector<MibObject>& notification) {
  // Position 0 holds the trap's identifier, position 1 the first cell of the alarm row, whose last
  // arc is the index. at() throws on a shorter notification instead of reading past its end.
  return notification.at(1).oid.back();
}

// The board is declared before the sink because members are built in that order and the sink's
// constructor is given the board.
struct SinkFixture : ::testing::Test {
  StatusBoard board{{1}, time_from_string("2026-12-21 10:00:00"), false};
  SnmpSink sink{{{1, "127.0.0.1:1502", 1}}, board};

  std::vector<IndexedAlarm> Alarms() const { return sink.Views().at(0).alarms; }
};

// Five events give three notifications, with indexes 1, 2 and 1: raising an active alarm and
// clearing an inactive one add none. Alarm 2 is then the one row left.
TEST_F(SinkFixture, GivesEachRaisedAlarmTheNextIndexAndItsClearingTheSame) {
  std::size_t dropped = 0;
  sink.OnAlarmChanged(alarm_change("0401002003", true));
  sink.OnAlarmChanged(alarm_change("0401002004", true));
  sink.OnAlarmChanged(alarm_change("0401002003", true));  // already active
  sink.OnAlarmChanged(alarm_change("0401002003", false));
  sink.OnAlarmChanged(alarm_change("0401002003", false));  // no longer active
  const auto notifications = sink.TakeNotifications(dropped);
  ASSERT_EQ(notifications.size(), 3u);
  EXPECT_EQ(alarm_index(notifications[0]), 1u);
  EXPECT_EQ(alarm_index(notifications[1]), 2u);
  EXPECT_EQ(alarm_index(notifications[2]), 1u);
  EXPECT_EQ(notifications[2][0].value.oid, oid_of({0, 2}));
  ASSERT_EQ(Alarms().size(), 1u);
  EXPECT_EQ(Alarms()[0].index, 2u);
  EXPECT_EQ(Alarms()[0].alarm.alarm_id, "0401002004");
  // An alarm raised again is a new row.
  sink.OnAlarmChanged(alarm_change("0401002003", true));
  // TakeNotifications emptied the queue before, so the new notification is the first one here. It
  // has index 3: the freed index 1 is not given out again.
  EXPECT_EQ(alarm_index(sink.TakeNotifications(dropped).at(0)), 3u);
}

// The alarm is on the board before the sink exists. It becomes row 1 without a notification, since
// it was not raised under this sink, and its later clearing is still reported with that index.
TEST(SnmpSink, TakesTheAlarmsTheBoardHoldsAtTheStart) {
  StatusBoard board({1}, time_from_string("2026-12-21 10:00:00"), false);
  board.OnAlarmChanged(alarm_change("0401002003", true));
  SnmpSink sink({{1, "127.0.0.1:1502", 1}}, board);
  std::size_t dropped = 0;
  ASSERT_EQ(sink.Views().at(0).alarms.size(), 1u);
  EXPECT_TRUE(sink.TakeNotifications(dropped).empty());
  sink.OnAlarmChanged(alarm_change("0401002003", false));
  const auto cleared = sink.TakeNotifications(dropped);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(alarm_index(cleared[0]), 1u);
  EXPECT_TRUE(sink.Views().at(0).alarms.empty());
}

// A unit a reload adds: the alarms restored on the board after the sink
// heard of it are taken when asked, without a notification.
TEST(SnmpSink, TakesTheAlarmsTheBoardHoldsOfAUnitAdded) {
  StatusBoard board({1}, time_from_string("2026-12-21 10:00:00"), false);
  SnmpSink sink({{1, "127.0.0.1:1502", 1}}, board);
  UnitListChanged added;
  added.device_id = 2;
  added.added = true;
  added.line = "127.0.0.1:1503";
  board.OnUnitListChanged(added);
  sink.OnUnitListChanged(added);
  AlarmChanged restored = alarm_change("0401002003", true);
  restored.device_id = 2;
  board.OnAlarmChanged(restored);
  sink.TakeBoardAlarms(2);
  sink.TakeBoardAlarms(2);  // taken once
  ASSERT_EQ(sink.Views().size(), 2u);
  EXPECT_TRUE(sink.Views().at(0).alarms.empty());
  ASSERT_EQ(sink.Views().at(1).alarms.size(), 1u);
  EXPECT_EQ(sink.Views().at(1).alarms[0].alarm.alarm_id, "0401002003");
  std::size_t dropped = 0;
  EXPECT_TRUE(sink.TakeNotifications(dropped).empty());
}

// The wake call comes once for each change, also for those that push an older notification out of
// the full queue. Alarms are numbered from 1 and the first five are dropped, so the oldest one
// left has index 6.
TEST_F(SinkFixture, KeepsTheNewestNotificationsWhenTooManyWait) {
  int wakes = 0;
  sink.SetWake([&] { ++wakes; });
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < SnmpSink::kMostWaiting + extra; ++i) {
    const std::string id = std::to_string(i);
    sink.OnAlarmChanged(alarm_change(id.c_str(), true));
  }
  EXPECT_EQ(wakes, static_cast<int>(SnmpSink::kMostWaiting + extra));
  std::size_t dropped = 0;
  const auto waiting = sink.TakeNotifications(dropped);
  EXPECT_EQ(dropped, extra);
  ASSERT_EQ(waiting.size(), SnmpSink::kMostWaiting);
  EXPECT_EQ(alarm_index(waiting.front()), extra + 1);
}

// The empty default for snapshot stands for a cycle whose snapshot the sink did not ask for.
CycleCompleted cycle(const std::string& block, const char* time, std::string_view snapshot = {}) {
  CycleCompleted event;
  event.device_id = 1;
  event.cycle = 1;
  event.time = time_from_string(time);
  event.block = block;
  event.snapshot = snapshot;
  return event;
}

// WantsSnapshot is asked before each OnCycleCompleted, as its answer decides whether the event
// carries a snapshot. The second block differs from the first in its last seven bytes alone, so
// none is wanted; the third differs before them, so one is.
TEST_F(SinkFixture, AsksForTheSnapshotOnlyWhenTheValuesChanged) {
  const std::string snapshot =
      read_input_file(KIVREL_TEST_DATA_DIR "/snapshot/data/plausible.golden.json", "snapshot");
  // Blocks end in a seven-byte time stamp.
  const std::string first = "values-" + std::string(7, '\1');
  const std::string restamped = "values-" + std::string(7, '\2');
  const std::string changed = "VALUES-" + std::string(7, '\2');
  EXPECT_TRUE(sink.WantsSnapshot(cycle(first, "2026-12-21 10:00:05")));
  sink.OnCycleCompleted(cycle(first, "2026-12-21 10:00:05", snapshot));
  EXPECT_FALSE(sink.WantsSnapshot(cycle(restamped, "2026-12-21 10:00:10")));
  sink.OnCycleCompleted(cycle(restamped, "2026-12-21 10:00:10"));
  const auto values = sink.Views().at(0).values;
  ASSERT_TRUE(values);
  // The cycle without a snapshot keeps the values but moves their time on, from 10:00:05 to
  // 10:00:10.
  EXPECT_EQ(values->time, time_from_string("2026-12-21 10:00:10"));
  ASSERT_EQ(values->values->size(), std::size(kValueColumns));
  for (std::size_t i = 0; i < values->values->size(); ++i)
    EXPECT_EQ((*values->values)[i].value, main_values(plausible_snapshot())[i].value);
  EXPECT_TRUE(sink.WantsSnapshot(cycle(changed, "2026-12-21 10:00:15")));
}

}  // namespace
}  // namespace controller::snmp
