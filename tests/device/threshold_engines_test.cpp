// The threshold engines of modes 1, 3 and 5 over a snapshot the test writes:
// which host checks they make, with which ids, values and texts, what they
// skip, and how RoundDone runs them.

#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/runtime/tracing_services.h"
#include "kivrel/kivrel.h"
#include "kivrel/link/register_map.h"
#include "tests/snapshot/block.h"
#include "tests/support/host_double.h"

namespace {

using test_support::HostDouble;

const std::string kReturnAirTemp = "室内机组状态回风温度";
const std::string kReturnAirHumidity = "室内机组状态回风湿度";
const std::string kSupplyAirTemp = "室内机组状态送风温度";
const std::string kReturnAirName = "回风温度";
const std::string kSensorFault = "传感器故障";
const std::string kUpperAt30 = "当前值30高于阈值:30";
const std::string kLowerAt15 = "当前值15低于阈值:15";
const std::string kLowerAt16 = "当前值16低于阈值:15";
const std::string kUpperAt29 = "当前值29高于阈值:30";
const std::string kUpperAt25_1 = "当前值25.1000004高于阈值:25";
const std::string kLogUpper31 =
    "dataName:室内机组状态回风温度 alarmId:0401001001 alarmComp:upper level:2 realvalue:31.0 vs "
    "25.1";
const std::string kLogLevel0 =
    "dataName:室内机组状态回风温度 alarmId:0401001001 alarmComp:upper level:0 realvalue:31.0 vs 30";
const std::string kLogUnsplit =
    "dataName:室内机组状态回风温度 alarmId:0401001001 alarmComp:0401001001 level:2 realvalue:null "
    "vs 0";

const std::string kAlarmId = "0401001001";
// This is kAlarmId with the digit at index 3 changed from 1 to 6 and the one at index 8 from 0 to
// 1.
const std::string kDerivedId = "0406001011";

// A unit whose snapshot the test writes: the rebuild and the alarm points are
// left out of RoundDone, so every threshold check comes from the engine.
class EngineDevice : public Kivrel {
 public:
  void GenJsonData() override {
    ++rebuilds;
    // Only the dispatch test sets the hook, and calling an empty std::function would throw
    // std::bad_function_call.
    if (on_rebuild) on_rebuild();
  }
  void RunCheckThreshold() override {}

  int rebuilds = 0;
  std::function<void()> on_rebuild;
};

// Completes a cycle; returns what it wrote on standard output.
std::string CompleteCycle(Kivrel& device) {
  // GoogleTest allows one capture of standard output at a time, so both ways out of this function
  // have to end it.
  testing::internal::CaptureStdout();
  try {
    device.RoundDone();
  } catch (...) {
    // Ends the capture before the exception travels on; left open, it would make the next
    // CaptureStdout abort the run.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Joins a host double to a device whose snapshot starts as an empty object. Tests write the
// device's maps and members directly, call Complete, then inspect the recorded calls through Args.
class Engines : public ::testing::Test {
 protected:
  Engines() {
    host.Attach(device);
    device.json_data_ = Json::Value(Json::objectValue);
  }
  // One cycle in the mode; returns what it wrote on standard output.
  std::string Complete(int mode) {
    device.b_mode_ = mode;
    return CompleteCycle(device);
  }
  // Collects the argument array of each recorded call with this name, so checks[0][2] in a test is
  // the third argument of the first call.
  std::vector<Json::Value> Args(const std::string& call) const {
    std::vector<Json::Value> args;
    for (const auto& found : host.Calls(call)) args.push_back(found["args"]);
    return args;
  }

  // Declared before the device, so it is destroyed after it and outlives the device attached to
  // it.
  HostDouble host;
  EngineDevice device;
};

// Turns on the periodic report and leaves the other settings at their defaults, with which the
// first cycle already reports. With these settings in place, a missing report comes from a skipped
// signal and not from missing settings.
VelkVDevice::BAOSetting ReportEveryCycle() {
  VelkVDevice::BAOSetting setting;
  setting.period_enabled = true;
  return setting;
}

// --- Analog engine (mode 1) --------------------------------------------------

TEST_F(Engines, AnalogChecksUnderTheDerivedIdAndReportsUnderTheAlarmId) {
  device.ai_map_[kReturnAirTemp] = {kAlarmId, kReturnAirName};
  device.json_data_[kReturnAirTemp] = 25.1;
  VelkVDevice::BAOSetting derived;
  // The settings stand only under the derived id: 25.1 is 5.1 away from the last value 20, more
  // than the delta of 1, so a report is due, yet it goes out under the alarm id.
  derived.abs_enabled = true;
  derived.abs_delta = 1.0f;
  derived.last_value = 20.0f;
  device.ao_setting_map_[kDerivedId] = derived;

  EXPECT_EQ(Complete(1), "rvSize is 1\n");

  const auto checks = Args("CheckThreshold");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0][0].asString(), kDerivedId);
  EXPECT_EQ(checks[0][1].asString(), kReturnAirName);
  // The member is a double but travels as a float, so the expected value needs the f suffix; the
  // double 25.1 would not compare equal.
  EXPECT_EQ(checks[0][2].asFloat(), 25.1f);
  EXPECT_EQ(checks[0][3].asInt(), 1);
  const auto reports = Args("CheckAOReport");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0][0].asString(), kAlarmId);
  EXPECT_EQ(reports[0][1].asFloat(), 25.1f);
  // The test made no entry for the alarm id, so at() also proves that the cycle created one and
  // stored the reported value in it.
  EXPECT_EQ(device.ao_setting_map_.at(kAlarmId).last_value, 25.1f);
}

// Pairs an alarm id with the id its check must carry. The digits at indexes 3 and 8 are replaced,
// so nine characters are the fewest that work: 040100100 becomes 040600101, while an id of eight
// has no index 8.
struct DerivedIdCase {
  const char* name;
  const char* alarm_id;
  const char* derived_id;  // nullptr: the entry is skipped
};

// GoogleTest finds this overload through the type's namespace and prints the name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DerivedIdCase& c, std::ostream* os) { *os << c.name; }

class DerivedId : public Engines, public ::testing::WithParamInterface<DerivedIdCase> {};

TEST_P(DerivedId, ReplacesTwoDigitsOrSkipsAnIdTooShortForThem) {
  const DerivedIdCase& row = GetParam();
  device.ai_map_[kSupplyAirTemp] = {row.alarm_id, kReturnAirName};
  device.json_data_[kSupplyAirTemp] = 18.5;

  const std::string out = Complete(1);

  const auto checks = Args("CheckThreshold");
  if (row.derived_id == nullptr) {
    EXPECT_EQ(out, "skip AI " + kSupplyAirTemp + ": alarm id " + row.alarm_id +
                       " is too short\nrvSize is 0\n");
    EXPECT_TRUE(checks.empty());
  } else {
    EXPECT_EQ(out, "rvSize is 1\n");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0][0].asString(), row.derived_id);
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, DerivedId,
                         ::testing::Values(DerivedIdCase{"ten", "0401001001", "0406001011"},
                                           DerivedIdCase{"nine", "040100100", "040600101"},
                                           DerivedIdCase{"eight", "04010010", nullptr},
                                           DerivedIdCase{"empty", "", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pairs a kind of JSON member with the float its check must receive. Booleans count as numbers,
// true as 1 and false as 0, while text, null, arrays and objects give no value.
struct MemberCase {
  const char* kind;
  Json::Value member;
  std::optional<float> checked;  // none: the entry is skipped
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.kind; }

class MemberKind : public Engines, public ::testing::WithParamInterface<MemberCase> {};

// Another signal is checked in the same cycle, and the cycle completes.
TEST_P(MemberKind, IsCheckedAsAFloatOrSkipped) {
  const MemberCase& row = GetParam();
  device.ai_map_[kReturnAirTemp] = {kAlarmId, kReturnAirName};
  device.ai_map_[kReturnAirHumidity] = {"0401002001", "humidity"};
  device.json_data_[kReturnAirTemp] = row.member;
  device.json_data_[kReturnAirHumidity] = 50.0;
  // Both alarm ids get settings, so each checked signal also reports and the number of reports can
  // be held against the number of checks.
  device.ao_setting_map_[kAlarmId] = ReportEveryCycle();
  device.ao_setting_map_["0401002001"] = ReportEveryCycle();

  Complete(1);

  // The vectors are compared in order: the temperature signal, when it is checked at all, comes
  // before the humidity signal.
  std::vector<std::pair<std::string, float>> expected;
  if (row.checked) expected.emplace_back("0406001011", *row.checked);
  expected.emplace_back("0406002011", 50.0f);
  std::vector<std::pair<std::string, float>> checked;
  for (const auto& args : Args("CheckThreshold"))
    checked.emplace_back(args[0].asString(), args[2].asFloat());
  EXPECT_EQ(checked, expected);
  EXPECT_EQ(Args("CheckAOReport").size(), expected.size());
  // The saved history shows that the cycle ran to its end, which an exception from converting an
  // unsuitable member would have prevented.
  EXPECT_EQ(host.Calls("SaveDeviceHistory").size(), 1u);
  EXPECT_TRUE(device.rule_values_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MemberKind,
    ::testing::Values(MemberCase{"real", Json::Value(25.5), 25.5f},
                      MemberCase{"integer", Json::Value(-3), -3.0f},
                      MemberCase{"unsigned", Json::Value(Json::UInt(7)), 7.0f},
                      MemberCase{"true", Json::Value(true), 1.0f},
                      MemberCase{"false", Json::Value(false), 0.0f},
                      MemberCase{"sensor_fault", Json::Value(kSensorFault), std::nullopt},
                      MemberCase{"null", Json::Value(), std::nullopt},
                      MemberCase{"array", Json::Value(Json::arrayValue), std::nullopt},
                      MemberCase{"object", Json::Value(Json::objectValue), std::nullopt}),
    [](const auto& info) { return std::string(info.param.kind); });

TEST_F(Engines, AnalogSkipsASignalTheSnapshotLacksAndAddsItAsNull) {
  device.ai_map_[kSupplyAirTemp] = {kAlarmId, kReturnAirName};
  device.ao_setting_map_[kAlarmId] = ReportEveryCycle();

  EXPECT_EQ(Complete(1), "rvSize is 0\n");

  EXPECT_TRUE(host.Calls("CheckThreshold").empty());
  EXPECT_TRUE(host.Calls("CheckAOReport").empty());
  // This check has to come before the next one, because the non-const operator[] there would
  // itself add a null member and hide that the cycle had not.
  ASSERT_TRUE(device.json_data_.isMember(kSupplyAirTemp));
  EXPECT_TRUE(device.json_data_[kSupplyAirTemp].isNull());
}

// The unit's own snapshot: a faulty return-air sensor (register 8005) leaves
// the return-air humidity (register 8006) checked and the cycle complete.
TEST(AnalogEngineOnTheUnitsSnapshot, SkipsAFaultySensorAndCompletesTheCycle) {
  HostDouble host;
  // A plain Kivrel rebuilds its snapshot from the registers. The mode keeps its initial value,
  // under which the analog engine runs.
  Kivrel device;
  host.Attach(device);
  device.ai_map_[kReturnAirTemp] = {kAlarmId, kReturnAirName};
  device.ai_map_[kReturnAirHumidity] = {"0401002001", "humidity"};
  // The value 0x8000 turns into the fault text, which the engine skips; 455 in the next register
  // is in tenths and is checked as 45.5.
  test_blocks::store(device.data_, kivrel::link::reg(8005), 0x8000);
  test_blocks::store(device.data_, kivrel::link::reg(8006), 455);

  EXPECT_EQ(CompleteCycle(device), "rvSize is 1\n");

  EXPECT_EQ(device.json_data_[kReturnAirTemp].asString(), kSensorFault);
  const auto checks = host.Calls("CheckThreshold");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["args"][0].asString(), "0406002011");
  EXPECT_EQ(checks[0]["args"][2].asFloat(), 45.5f);
  EXPECT_EQ(host.Calls("SaveDeviceHistory").size(), 1u);
}

// --- Comparison engine (mode 3) ---------------------------------------------

class Comparison : public Engines {
 protected:
  Comparison() {
    device.level_map_[kAlarmId] = 2;
    device.value_map_[kAlarmId] = 30.0f;
  }
  // Sets up one rule. The part of the key before "_" names the snapshot member, and the value
  // joins the alarm id and the comparison word, as in "0401001001,upper".
  void Rule(const std::string& word) {
    device.alarm_id_map_[kReturnAirTemp + "_1"] = kAlarmId + "," + word;
  }
};

TEST_F(Comparison, LogsTheRuleAndChecksItWithTheAlarmTextAndSignalName) {
  Rule("upper");
  device.value_map_[kAlarmId] = 25.1f;
  device.alarm_text_map_[kAlarmId] = "NM7;ID7;3;";
  device.signal_name_map_[kAlarmId] = kReturnAirName;
  device.json_data_[kReturnAirTemp] = 31.0;

  EXPECT_EQ(Complete(3), kLogUpper31 + "\nrvSize is 1\n");

  const auto checks = Args("CheckThresholdBool");
  ASSERT_EQ(checks.size(), 1u);
  Json::Value expected(Json::arrayValue);
  for (const Json::Value& arg :
       {Json::Value(2), Json::Value(kAlarmId), Json::Value(kAlarmId), Json::Value(kReturnAirName),
        Json::Value("NM7;ID7;3;31.0"), Json::Value(true), Json::Value(1u)})
    expected.append(arg);
  EXPECT_EQ(checks[0], expected);
}

TEST_F(Comparison, WritesTextMembersInTheJsonLibrarysForm) {
  Rule("upper");
  device.alarm_text_map_[kAlarmId] = "a;";
  device.json_data_[kReturnAirTemp] = kSensorFault;

  Complete(3);

  const auto checks = Args("CheckThresholdBool");
  ASSERT_EQ(checks.size(), 1u);
  // The text member is written as JSON: in quotes, with each of its five non-ASCII characters
  // escaped, after the alarm text "a;".
  EXPECT_EQ(checks[0][4].asString(), "a;\"\\u4f20\\u611f\\u5668\\u6545\\u969c\"");
  // The alarm id has no entry in signal_name_map_, which gives an empty name and does not stop the
  // check.
  EXPECT_EQ(checks[0][3].asString(), "");
}

TEST_F(Comparison, LevelZeroIsLoggedAndNotChecked) {
  Rule("upper");
  device.level_map_[kAlarmId] = 0;
  device.json_data_[kReturnAirTemp] = 31.0;

  EXPECT_EQ(Complete(3), kLogLevel0 + "\nrvSize is 0\n");
  EXPECT_TRUE(host.Calls("CheckThresholdBool").empty());
}

TEST_F(Comparison, AnAlarmIdUnknownToTheHostReadsAsLevelZeroAndIsEntered) {
  Rule("upper");
  device.level_map_.clear();
  device.value_map_.clear();
  device.json_data_[kReturnAirTemp] = 31.0;

  Complete(3);

  EXPECT_TRUE(host.Calls("CheckThresholdBool").empty());
  // The lookup inserts the missing id with a zero in both maps, and the level of zero then keeps
  // the check from being made although 31 is above the threshold.
  EXPECT_EQ(device.level_map_, (std::map<std::string, int>{{kAlarmId, 0}}));
  EXPECT_EQ(device.value_map_, (std::map<std::string, float>{{kAlarmId, 0.0f}}));
}

// A key without "_" names the snapshot key whole; a value without "," gives
// its whole text to the alarm id and the word, which names no comparison.
TEST_F(Comparison, AnUnsplitRuleIsLoggedWholeAndNotChecked) {
  device.alarm_id_map_[kReturnAirTemp] = kAlarmId;
  // With no entry for the id the threshold reads as 0, which is the "vs 0" in the log line.
  device.value_map_.clear();

  EXPECT_EQ(Complete(3), kLogUnsplit + "\nrvSize is 0\n");
  EXPECT_TRUE(host.Calls("CheckThresholdBool").empty());
}

// JsonCpp orders values of different kinds by kind, with null before numbers and text after them.
// Against 30, the fault text is therefore above, a missing signal, read as null, is below, and
// both are unequal. Between numbers, upper and lower are strict, so 30 meets neither.
struct ConditionCase {
  const char* name;
  const char* word;
  std::optional<Json::Value> member;  // none: the snapshot lacks the signal
  bool condition;
};

void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.name; }

class Condition : public Comparison, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(Condition, ComparesByKindThenByValueAgainstThresholdThirty) {
  const ConditionCase& row = GetParam();
  Rule(row.word);
  if (row.member) device.json_data_[kReturnAirTemp] = *row.member;

  Complete(3);

  const auto checks = Args("CheckThresholdBool");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0][5].asBool(), row.condition);
  // Holds for the missing signals too: the lookup adds them to the snapshot.
  ASSERT_TRUE(device.json_data_.isMember(kReturnAirTemp));
}

INSTANTIATE_TEST_SUITE_P(
    Words, Condition,
    ::testing::Values(
        ConditionCase{"upper_31", "upper", Json::Value(31.0), true},
        ConditionCase{"upper_30", "upper", Json::Value(30.0), false},
        ConditionCase{"upper_sensor_fault", "upper", Json::Value(kSensorFault), true},
        ConditionCase{"lower_29", "lower", Json::Value(29.0), true},
        ConditionCase{"lower_30", "lower", Json::Value(30.0), false},
        ConditionCase{"lower_sensor_fault", "lower", Json::Value(kSensorFault), false},
        ConditionCase{"equal_30", "equal", Json::Value(30.0), true},
        ConditionCase{"equal_sensor_fault", "equal", Json::Value(kSensorFault), false},
        ConditionCase{"notequal_30", "notequal", Json::Value(30.0), false},
        ConditionCase{"notequal_sensor_fault", "notequal", Json::Value(kSensorFault), true},
        ConditionCase{"upper_missing", "upper", std::nullopt, false},
        ConditionCase{"lower_missing", "lower", std::nullopt, true},
        ConditionCase{"equal_missing", "equal", std::nullopt, false},
        ConditionCase{"notequal_missing", "notequal", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrecisionCase {
  const char* name;
  const char* word;
  bool condition;
};

void PrintTo(const PrecisionCase& c, std::ostream* os) { *os << c.name; }

class SinglePrecision : public Comparison, public ::testing::WithParamInterface<PrecisionCase> {};

TEST_P(SinglePrecision, MeetsAThresholdSetToTheSnapshotsValue) {
  Rule(GetParam().word);
  // As a float this is about 25.1000004, a little above the double 25.1 in the snapshot. Compared
  // as doubles, "lower" and "notequal" would hold; the member has to be narrowed to a float first
  // for "equal" to be true.
  device.value_map_[kAlarmId] = 25.1f;
  device.json_data_[kReturnAirTemp] = 251 / 10.0;  // as the snapshot has register value 251

  Complete(3);

  const auto checks = Args("CheckThresholdBool");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0][5].asBool(), GetParam().condition);
  EXPECT_EQ(checks[0][4].asString(), "25.100000000000001");  // the member as it is
}

INSTANTIATE_TEST_SUITE_P(Words, SinglePrecision,
                         ::testing::Values(PrecisionCase{"equal", "equal", true},
                                           PrecisionCase{"notequal", "notequal", false},
                                           PrecisionCase{"upper", "upper", false},
                                           PrecisionCase{"lower", "lower", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Four-level engine (mode 5) ---------------------------------------------

struct LevelStep {
  double v;
  // Expected both as the condition argument of the call and as the flag left in the table.
  bool active;
  std::string v_text;
  // Empty while the level is inactive.
  std::string description;
};

// Describes a level with two limits; the recover limit lies below an upper limit and above a lower
// one. With 30 and 28, the values 29, 30, 29, 28 give inactive, active, active, inactive. The two
// results for 29 differ because of what came before, so the order of the steps matters.
struct SequenceCase {
  const char* name;
  bool upper;
  float limit;
  float recover_limit;
  std::vector<LevelStep> steps;  // one per cycle
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class LevelSequence : public Engines, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(LevelSequence, TurnsActiveAtTheLimitAndInactiveAtTheRecoverLimit) {
  const SequenceCase& row = GetParam();
  device::LevelTable& table = device.up_threshold_map_;
  table[kReturnAirTemp] = {"0401001001001", row.limit, row.recover_limit, false, 2};

  for (const LevelStep& step : row.steps) {
    host.calls.clear();
    device.json_data_[kReturnAirTemp] = step.v;
    device.CheckSignalThresholdMap(table, row.upper);

    const auto checks = Args("CheckThresholdBool");
    ASSERT_EQ(checks.size(), 1u) << step.v;
    Json::Value expected(Json::arrayValue);
    for (const Json::Value& arg :
         {Json::Value(2), Json::Value(kReturnAirTemp), Json::Value("0401001001001"),
          Json::Value(step.v_text), Json::Value(step.description), Json::Value(step.active),
          Json::Value(1u)})
      expected.append(arg);
    EXPECT_EQ(checks[0], expected) << step.v;
    EXPECT_EQ(std::get<3>(table.at(kReturnAirTemp)), step.active) << step.v;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, LevelSequence,
                         ::testing::Values(SequenceCase{"upper_30_recover_28",
                                                        true,
                                                        30.0f,
                                                        28.0f,
                                                        {{29, false, "29", ""},
                                                         {30, true, "30", kUpperAt30},
                                                         {29, true, "29", kUpperAt29},
                                                         {28, false, "28", ""}}},
                                           SequenceCase{"lower_15_recover_17",
                                                        false,
                                                        15.0f,
                                                        17.0f,
                                                        {{15, true, "15", kLowerAt15},
                                                         {16, true, "16", kLowerAt16},
                                                         {17, false, "17", ""}}},
                                           SequenceCase{
                                               "upper_25_value_in_tenths",
                                               true,
                                               25.0f,
                                               24.0f,
                                               {{25.1, true, "25.1000004", kUpperAt25_1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SkipCase {
  const char* name;
  Json::Value snapshot;
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class LevelSkip : public Engines, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(LevelSkip, LeavesTheFlagAndTheSnapshotAsTheyWere) {
  device.json_data_ = GetParam().snapshot;
  const Json::Value before = device.json_data_;
  // The two flags start out opposite so that a member wrongly read as a number would show. Null as
  // 0 or true as 1 is under the recover limit 28 and would clear the upper flag; it is also under
  // the limit 15 and would set the lower one.
  device.up_threshold_map_[kReturnAirTemp] = {"0401001001001", 30.0f, 28.0f, true, 2};
  device.low_threshold_map_[kReturnAirTemp] = {"0401001001003", 15.0f, 17.0f, false, 2};

  Complete(5);

  EXPECT_TRUE(host.Calls("CheckThresholdBool").empty());
  EXPECT_TRUE(std::get<3>(device.up_threshold_map_.at(kReturnAirTemp)));
  EXPECT_FALSE(std::get<3>(device.low_threshold_map_.at(kReturnAirTemp)));
  // Modes 1 and 3 add a missing signal as null; this engine must leave the snapshot without it.
  EXPECT_EQ(device.json_data_, before);
}

// Adds a second signal that the level tables of the test do not name, so the snapshot holds a
// usable number beside the one under test.
Json::Value SnapshotWith(const Json::Value& member) {
  Json::Value snapshot(Json::objectValue);
  snapshot[kSupplyAirTemp] = 10.0;
  snapshot[kReturnAirTemp] = member;
  return snapshot;
}

Json::Value SnapshotWithout() {
  Json::Value snapshot(Json::objectValue);
  snapshot[kSupplyAirTemp] = 10.0;
  return snapshot;
}

INSTANTIATE_TEST_SUITE_P(Members, LevelSkip,
                         ::testing::Values(SkipCase{"no_snapshot_yet", Json::Value()},
                                           SkipCase{"missing", SnapshotWithout()},
                                           SkipCase{"null", SnapshotWith(Json::Value())},
                                           SkipCase{"sensor_fault",
                                                    SnapshotWith(Json::Value(kSensorFault))},
                                           SkipCase{"boolean", SnapshotWith(Json::Value(true))}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engines, FourLevelsRunUpperThenSecondUpperThenLowerThenSecondLower) {
  device.json_data_[kReturnAirTemp] = 20.0;
  device.low2_threshold_map_[kReturnAirTemp] = {"0401001001004", 10.0f, 12.0f, false, 1};
  device.low_threshold_map_[kReturnAirTemp] = {"0401001001003", 15.0f, 17.0f, false, 2};
  device.up2_threshold_map_[kReturnAirTemp] = {"0401001001002", 35.0f, 33.0f, false, 1};
  device.up_threshold_map_[kReturnAirTemp] = {"0401001001001", 30.0f, 28.0f, false, 2};

  EXPECT_EQ(Complete(5), "rvSize is 4\n");

  std::vector<std::string> ids;
  for (const auto& args : Args("CheckThresholdBool")) ids.push_back(args[2].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"0401001001001", "0401001001002", "0401001001003",
                                           "0401001001004"}));
}

// --- Dispatch in RoundDone ---------------------------------------------------

// Whether another thread finds the mutex taken.
bool Taken(std::mutex& mutex) {
  // The attempt is made on another thread because try_lock on a std::mutex that the calling thread
  // already owns is undefined behaviour. Joining that thread makes the result ready before it is
  // returned.
  bool taken = false;
  std::thread([&] {
    if (mutex.try_lock())
      mutex.unlock();
    else
      taken = true;
  }).join();
  return taken;
}

// Gives the whole trace of one cycle. Just the engine's check carries "+": the mutex is free
// during the rebuild and again for the batch check and the history. Modes 0 and 2 neither rebuild
// the snapshot nor run an engine.
struct ModeCase {
  int mode;
  std::vector<std::string> events;  // host calls and rebuilds, "+" where locked
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class Dispatch : public Engines, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Dispatch, RebuildsThenRunsTheModesEngineWithTheSnapshotLocked) {
  std::vector<std::string> events;
  auto note = [&](const std::string& name) {
    events.push_back(Taken(device.data_mutex_) ? "+" + name : name);
  };
  // Calls note for host calls as they happen, which is when the state of the mutex has to be
  // sampled; the recorded calls could not tell it afterwards.
  host::TracingServices probe(host.unit,
                              [&](const Json::Value& call) { note(call["call"].asString()); });
  device.AttachServices(&probe);
  device.on_rebuild = [&] { note("GenJsonData"); };
  // The data for all three engines is present in every mode, so the trace shows which engine the
  // mode selected. There are no entries in ao_setting_map_, and mode 1 accordingly shows no
  // CheckAOReport.
  device.json_data_[kReturnAirTemp] = 31.0;
  device.ai_map_[kReturnAirTemp] = {kAlarmId, kReturnAirName};
  device.alarm_id_map_[kReturnAirTemp + "_1"] = kAlarmId + ",upper";
  device.level_map_[kAlarmId] = 2;
  device.up_threshold_map_[kReturnAirTemp] = {"0401001001001", 30.0f, 28.0f, false, 2};

  Complete(GetParam().mode);

  EXPECT_EQ(events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Dispatch,
    ::testing::Values(
        ModeCase{1,
                 {"SendSP", "Reset", "GenJsonData", "+CheckThreshold", "DoBatchCheckThreshold",
                  "SaveDeviceHistory"}},
        ModeCase{3,
                 {"SendSP", "Reset", "GenJsonData", "+CheckThresholdBool", "DoBatchCheckThreshold",
                  "SaveDeviceHistory"}},
        ModeCase{5,
                 {"SendSP", "Reset", "GenJsonData", "+CheckThresholdBool", "DoBatchCheckThreshold",
                  "SaveDeviceHistory"}},
        ModeCase{2, {"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}},
        ModeCase{0, {"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}}),
    [](const auto& info) { return "mode_" + std::to_string(info.param.mode); });

}  // namespace
