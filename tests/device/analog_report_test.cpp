// The analog report: which settings record serves an alarm id, when a report
// is due by change in single precision or by period to the second, and what
// a report records and sends.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "kivrel/kivrel.h"
#include "tests/support/host_double.h"

namespace {

using Setting = VelkVDevice::BAOSetting;
using test_support::HostDouble;

// Reports go out under kAlarmId; kDerivedId names the record that is looked up when the alarm id
// has none of its own.
const std::string kAlarmId = "0401001001";
const std::string kDerivedId = "0406001011";

// The test clock's start, 2024-03-05 08:07:09, in seconds since the epoch.
constexpr std::uint32_t kStartSeconds = 1709626029;

// Enables the absolute test alone. The bounds are last_value plus and minus delta, and a value on
// a bound is not due: with 1 around 20, 19 and 21 stay silent while 18.5 and 21.5 report. The sum
// is rounded to float, so 0.1f + 0.2f equals 0.3f and is not exceeded; in double 0.3f would lie
// just above it.
Setting AbsChange(float delta, float last_value) {
  Setting setting;
  setting.abs_enabled = true;
  setting.abs_delta = delta;
  setting.last_value = last_value;
  return setting;
}

// Enables the percentage test alone, with delta as a percentage of last_value: 5 of 20 is 1, so 19
// and 21 are the bounds and are not due. For a last value of -10 and a delta of 10 the band runs
// from -11 to -9, hence -10.5 is silent and -11.5 and -8.5 report.
Setting PctChange(float delta, float last_value) {
  Setting setting;
  setting.pct_enabled = true;
  setting.pct_delta = delta;
  setting.last_value = last_value;
  return setting;
}

// Enables the period test alone. More than minutes times 60 seconds must have passed since
// last_time: a period of 1 is not due after 60 s but is after 61 s.
Setting Period(float minutes, std::uint32_t last_time) {
  Setting setting;
  setting.period_enabled = true;
  setting.period_minutes = minutes;
  setting.last_time = last_time;
  return setting;
}

class AnalogReport : public ::testing::Test {
 protected:
  AnalogReport() { host.Attach(device); }
  bool Report(float value) { return device.CheckAOReport(kDerivedId, kAlarmId, value); }
  // Counts the calls the host double recorded under this name, that is the reports sent, not how
  // often the device method of the same name was called.
  std::size_t Reports() const { return host.Calls("CheckAOReport").size(); }

  HostDouble host;
  Kivrel device;
};

// An empty optional leaves that id without a record, so the four combinations of the two cover the
// whole lookup.
struct RecordCase {
  const char* name;
  std::optional<Setting> own;
  std::optional<Setting> derived;
  bool reported;
};

// GoogleTest finds this overload by argument lookup and prints the case name in messages instead
// of the bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordLookup : public AnalogReport, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordLookup, TakesTheAlarmIdsRecordFirstThenTheDerivedIds) {
  const RecordCase& row = GetParam();
  if (row.own) device.ao_setting_map_[kAlarmId] = *row.own;
  if (row.derived) device.ao_setting_map_[kDerivedId] = *row.derived;

  EXPECT_EQ(Report(25.0f), row.reported);

  EXPECT_EQ(Reports(), row.reported ? 1u : 0u);
  // A record found under the derived id gets a copy under the alarm id. With neither present the
  // lookup must not leave a default record behind, hence the count of 0.
  EXPECT_EQ(device.ao_setting_map_.count(kAlarmId), row.own || row.derived ? 1u : 0u);
  // The report of 25 is entered in the copy, so the derived record still holds its 20.
  if (row.derived) {
    EXPECT_EQ(device.ao_setting_map_.at(kDerivedId).last_value, 20.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordLookup,
    ::testing::Values(RecordCase{"own_only", AbsChange(1.0f, 20.0f), std::nullopt, true},
                      RecordCase{"derived_only", std::nullopt, AbsChange(1.0f, 20.0f), true},
                      RecordCase{"own_before_derived", AbsChange(10.0f, 20.0f),
                                 AbsChange(1.0f, 20.0f), false},
                      RecordCase{"neither", std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnalogReport, CopiesTheDerivedRecordOnceAndKeepsItsOwnFromThen) {
  device.ao_setting_map_[kDerivedId] = AbsChange(1.0f, 20.0f);
  ASSERT_TRUE(Report(21.5f));
  EXPECT_EQ(device.ao_setting_map_.at(kAlarmId).last_value, 21.5f);
  EXPECT_EQ(device.ao_setting_map_.at(kDerivedId).last_value, 20.0f);

  // The new derived record would report 22, far outside 0.1 around 0. The copy from the first
  // report now has last value 21.5 and delta 1, so its band of 20.5 to 22.5 keeps the second call
  // silent.
  device.ao_setting_map_[kDerivedId] = AbsChange(0.1f, 0.0f);
  EXPECT_FALSE(Report(22.0f));
  EXPECT_EQ(Reports(), 1u);
}

struct DueCase {
  const char* name;
  Setting setting;
  float value;
  bool due;
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

class ReportDue : public AnalogReport, public ::testing::WithParamInterface<DueCase> {};

TEST_P(ReportDue, SendsTheValueAndRecordsItWithTheTimeOrChangesNothing) {
  const DueCase& row = GetParam();
  device.ao_setting_map_[kAlarmId] = row.setting;

  EXPECT_EQ(Report(row.value), row.due);

  const Setting& after = device.ao_setting_map_.at(kAlarmId);
  if (row.due) {
    const auto reports = host.Calls("CheckAOReport");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["args"][0].asString(), kAlarmId);
    EXPECT_EQ(reports[0]["args"][1].asFloat(), row.value);
    EXPECT_EQ(after.last_value, row.value);
    // The test clock has not been advanced, so the time of the report is still its start.
    EXPECT_EQ(after.last_time, kStartSeconds);
  } else {
    EXPECT_EQ(Reports(), 0u);
    EXPECT_EQ(after.last_value, row.setting.last_value);
    EXPECT_EQ(after.last_time, row.setting.last_time);
  }
}

// Near 2024 a float holds whole seconds only to steps of 128 s; the period
// test counts every second.
INSTANTIATE_TEST_SUITE_P(
    Tests, ReportDue,
    ::testing::Values(
        DueCase{"no_test_enabled", Setting{}, 1000.0f, false},
        DueCase{"abs_at_upper_bound", AbsChange(1.0f, 20.0f), 21.0f, false},
        DueCase{"abs_above", AbsChange(1.0f, 20.0f), 21.5f, true},
        DueCase{"abs_at_lower_bound", AbsChange(1.0f, 20.0f), 19.0f, false},
        DueCase{"abs_below", AbsChange(1.0f, 20.0f), 18.5f, true},
        DueCase{"abs_in_single_precision", AbsChange(0.2f, 0.1f), 0.3f, false},
        DueCase{"pct_at_upper_bound", PctChange(5.0f, 20.0f), 21.0f, false},
        DueCase{"pct_above", PctChange(5.0f, 20.0f), 21.5f, true},
        DueCase{"pct_at_lower_bound", PctChange(5.0f, 20.0f), 19.0f, false},
        DueCase{"pct_below", PctChange(5.0f, 20.0f), 18.5f, true},
        DueCase{"pct_in_single_precision", PctChange(10.0f, 25.1f), 27.61f, false},
        DueCase{"pct_of_a_negative_value_within", PctChange(10.0f, -10.0f), -10.5f, false},
        DueCase{"pct_of_a_negative_value_below", PctChange(10.0f, -10.0f), -11.5f, true},
        DueCase{"pct_of_a_negative_value_above", PctChange(10.0f, -10.0f), -8.5f, true},
        DueCase{"abs_negative_delta_reports_every_cycle", AbsChange(-1.0f, 20.0f), 20.0f, true},
        DueCase{"pct_negative_delta_reports_every_cycle", PctChange(-5.0f, 20.0f), 20.0f, true},
        DueCase{"pct_negative_delta_of_a_negative_value_within", PctChange(-10.0f, -10.0f), -10.0f,
                false},
        DueCase{"period_passed", Period(10.0f, kStartSeconds - 3600), 20.0f, true},
        DueCase{"period_not_passed", Period(10.0f, kStartSeconds - 300), 20.0f, false},
        DueCase{"period_of_a_minute_after_59_s", Period(1.0f, kStartSeconds - 59), 20.0f, false},
        DueCase{"period_of_a_minute_after_60_s", Period(1.0f, kStartSeconds - 60), 20.0f, false},
        DueCase{"period_of_a_minute_after_61_s", Period(1.0f, kStartSeconds - 61), 20.0f, true},
        DueCase{"period_of_two_minutes_after_120_s", Period(2.0f, kStartSeconds - 120), 20.0f,
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnalogReport, ReportsAgainWhenThePeriodHasPassedSinceTheLastReport) {
  // With a last time of 0 the period has long passed, so the first call reports and sets the time
  // the next two are measured from.
  device.ao_setting_map_[kAlarmId] = Period(10.0f, 0);
  EXPECT_TRUE(Report(20.0f));
  host.unit.Advance(60);
  EXPECT_FALSE(Report(20.0f));
  host.unit.Advance(3600);
  EXPECT_TRUE(Report(20.0f));
  // The refused call 60 s after the first report left the time alone; the last report comes 60 +
  // 3600 s after the start.
  EXPECT_EQ(device.ao_setting_map_.at(kAlarmId).last_time, kStartSeconds + 3660);
}

}  // namespace
