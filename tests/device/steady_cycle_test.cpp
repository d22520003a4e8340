// A steady polling cycle, the values the same as in the cycle before, takes
// nothing from the heap in any rule mode: the snapshot's members and the
// host's threshold records keep their storage, and texts of numbers are
// formatted again only when the numbers change.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "kivrel/kivrel.h"
#include "kivrel/link/register_map.h"
#include "tests/snapshot/block.h"
#include "tests/support/allocation_counter.h"

namespace {

using kivrel::link::reg;

// Answers every read at once with the same values.
class SteadyLine : public host::Services {
 public:
  boost::posix_time::ptime LocalTime() override { return now; }
  boost::posix_time::ptime now{boost::gregorian::date(2024, 3, 5),
                               boost::posix_time::time_duration(8, 7, 10)};
};

const char* const kReturnAirTemp = "室内机组状态回风温度";
const char* const kSupplyAirTemp = "室内机组状态送风温度";

void analog_and_alarm_rules(Kivrel& device) {
  device.b_mode_ = 1;
  device.ai_map_[kReturnAirTemp] = {"0401001001", "回风温度"};
  device.ai_map_[kSupplyAirTemp] = {"0401001003", "送风温度"};
  device.ai_map_["没有这个信号"] = {"0401001009", "缺"};
  device.alarm_id_map_["室内机组状态高温报警"] = "0401002004";
  device.alarm_id_map_["室内机组状态烟雾报警（寄存器）"] = "0401002019";
  VelkVDevice::BAOSetting& report = device.ao_setting_map_["0401001001"];
  report.abs_enabled = true;
  report.abs_delta = 0.5f;
}

void comparison_rules(Kivrel& device) {
  device.b_mode_ = 3;
  device.alarm_id_map_[std::string(kReturnAirTemp) + "_1"] = "0401001001,upper";
  device.alarm_id_map_[std::string(kSupplyAirTemp) + "_2"] = "0401001003,lower";
  for (const char* id : {"0401001001", "0401001003"}) {
    device.level_map_[id] = 2;
    device.value_map_[id] = 25.1f;
    device.alarm_text_map_[id] = "0401001001;1;1;";
    device.signal_name_map_[id] = "回风温度";
  }
}

// One level of each kind active, the others not.
void four_levels(Kivrel& device) {
  device.b_mode_ = 5;
  device.up_threshold_map_[kReturnAirTemp] = {"0401001001001", 20.0f, 18.0f, false, 2};
  device.up2_threshold_map_[kReturnAirTemp] = {"0401001001002", 40.0f, 38.0f, false, 1};
  device.low_threshold_map_[kSupplyAirTemp] = {"0401001003003", 30.0f, 32.0f, false, 2};
  device.low2_threshold_map_[kSupplyAirTemp] = {"0401001003004", 5.0f, 7.0f, false, 1};
}

void fixed_alarm_id(Kivrel& device) { device.b_mode_ = 0; }
void no_engine(Kivrel& device) { device.b_mode_ = 2; }

struct SteadyCase {
  const char* name;
  std::function<void(Kivrel&)> configure;
};

void PrintTo(const SteadyCase& c, std::ostream* os) { *os << c.name; }

class SteadyCycle : public testing::TestWithParam<SteadyCase> {
 protected:
  SteadyCycle() {
    device.AttachServices(&line);
    test_blocks::store(device.data_, reg(8005), 255);  // 25.5 degrees
    test_blocks::store(device.data_, reg(8003), 180);
    GetParam().configure(device);
  }

  // The stored values stay as they are: no reply buffer is touched.
  void Cycle() {
    line.now += boost::posix_time::seconds(1);
    device.LoadFromCache(reinterpret_cast<const unsigned char*>(&device.data_),
                         sizeof device.data_);
  }

  SteadyLine line;
  Kivrel device;
};

TEST_P(SteadyCycle, TakesNothingFromTheHeap) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) Cycle();  // 8:7:11 to 8:7:13
  std::size_t allocations = 0;
  {
    const test_support::AllocationCounter counter;
    for (int i = 0; i < 5; ++i) Cycle();  // 8:7:14 to 8:7:18
    allocations = counter.count();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SteadyCycle,
    testing::Values(SteadyCase{"analog_and_alarm_rules", analog_and_alarm_rules},
                    SteadyCase{"no_engine", no_engine},
                    SteadyCase{"comparison_rules", comparison_rules},
                    SteadyCase{"four_levels", four_levels},
                    SteadyCase{"fixed_alarm_id", fixed_alarm_id}),
    [](const testing::TestParamInfo<SteadyCase>& info) { return info.param.name; });

// Devices polled in turn by one thread share the storage of their records:
// different rules, and so different numbers of records and texts, one of
// them with none at all.
class SteadyCyclesInTurn : public testing::Test {
 protected:
  SteadyCyclesInTurn() { AttachAll(line); }

  void AttachAll(SteadyLine& services) {
    for (Kivrel* device : {&four_level_device, &analog_device, &no_engine_device}) {
      device->AttachServices(&services);
      test_blocks::store(device->data_, reg(8005), 255);
      test_blocks::store(device->data_, reg(8003), 180);
    }
    four_levels(four_level_device);
    analog_and_alarm_rules(analog_device);
    no_engine(no_engine_device);
  }

  static void Cycle(SteadyLine& services, Kivrel& device) {
    services.now += boost::posix_time::seconds(1);
    device.LoadFromCache(reinterpret_cast<const unsigned char*>(&device.data_),
                         sizeof device.data_);
  }

  void Round() {
    Cycle(line, analog_device);
    Cycle(line, four_level_device);
    Cycle(line, no_engine_device);
  }

  SteadyLine line;
  Kivrel four_level_device;
  Kivrel analog_device;
  Kivrel no_engine_device;
};

TEST_F(SteadyCyclesInTurn, TakeNothingFromTheHeap) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) Round();
  std::size_t allocations = 0;
  {
    const test_support::AllocationCounter counter;
    for (int i = 0; i < 3; ++i) Round();
    allocations = counter.count();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(allocations, 0u);
}

// Every field of every record of a batch, one line per record.
std::string batch_text(const std::vector<rule_value>& values) {
  std::string text;
  for (const rule_value& v : values)
    text += std::to_string(static_cast<int>(v.kind)) + ' ' + std::to_string(v.level) + ' ' + v.id +
            '|' + v.alarm_id + '|' + v.name + '|' + v.text + ' ' + std::to_string(v.state) + ' ' +
            std::to_string(v.seq) + ' ' + std::to_string(v.value) + '\n';
  return text;
}

// Keeps the text of the last batch check.
class BatchLine : public SteadyLine {
 public:
  bool DoBatchCheckThreshold(VelkVDevice&, const std::vector<rule_value>& values) override {
    last_batch = batch_text(values);
    return false;
  }
  std::string last_batch;
};

// Each device's batch holds its own records, whoever's records of a longer
// or shorter cycle the thread kept. A thread of its own, which has kept no
// records yet, gives each device's batch as it is when polled alone.
TEST_F(SteadyCyclesInTurn, EachBatchHoldsTheDevicesOwnRecords) {
  BatchLine batches;
  AttachAll(batches);
  const auto batch_of = [&batches](Kivrel& device) {
    Cycle(batches, device);
    return batches.last_batch;
  };
  const auto alone = [&batch_of](Kivrel& device) {
    std::string batch;
    std::thread([&] { batch = batch_of(device); }).join();
    return batch;
  };
  testing::internal::CaptureStdout();
  const std::string four_level_alone = alone(four_level_device);
  const std::string analog_alone = alone(analog_device);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(batch_of(four_level_device), four_level_alone);
    EXPECT_EQ(batch_of(no_engine_device), "");
    EXPECT_EQ(batch_of(analog_device), analog_alone);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_NE(analog_alone.find("0 0 0406001011|0406001011|回风温度| 0 0 25.500000\n"),
            std::string::npos);
}

// Code 801 after every cycle writes the new snapshot's text where the last
// one was.
TEST(SteadySnapshotText, TakesNothingFromTheHeap) {
  SteadyLine line;
  Kivrel device;
  device.AttachServices(&line);
  device.b_mode_ = 2;
  std::string text(1 << 16, '\0');
  int used = 0;
  std::size_t allocations = 0;
  testing::internal::CaptureStdout();
  for (int cycle = 0; cycle < 6; ++cycle) {
    line.now += boost::posix_time::seconds(1);
    device.LoadFromCache(reinterpret_cast<const unsigned char*>(&device.data_),
                         sizeof device.data_);
    const test_support::AllocationCounter counter;
    ASSERT_EQ(
        device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), used),
        0);
    if (cycle >= 3) allocations += counter.count();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(allocations, 0u);
  EXPECT_NE(text.substr(0, static_cast<std::size_t>(used)).find("\"2024-3-5 8:7:16\""),
            std::string::npos);
}

// A record takes the storage a record of another kind left; it carries none
// of that record's fields.
TEST(ThresholdRecords, AReusedRecordHoldsOnlyItsOwnFields) {
  VelkVDevice device;
  const std::string long_text(64, 'x');
  device.CheckThresholdBool(3, long_text, long_text, long_text, long_text, true, 7);
  device.ClearRuleValues();
  device.CheckThreshold("0406001011", "回风温度", 2.5f, 1);
  ASSERT_EQ(device.rule_values_.size(), 1u);
  const rule_value& analog = device.rule_values_[0];
  EXPECT_EQ(analog.kind, rule_value::Kind::Analog);
  EXPECT_EQ(analog.level, 0);
  EXPECT_EQ(analog.id, "0406001011");
  EXPECT_EQ(analog.alarm_id, "0406001011");
  EXPECT_EQ(analog.name, "回风温度");
  EXPECT_EQ(analog.text, "");
  EXPECT_FALSE(analog.state);
  EXPECT_EQ(analog.seq, 0);
  EXPECT_EQ(analog.value, 2.5f);

  device.ClearRuleValues();
  device.CheckThresholdBool(2, "a", "b", "c", "d", false, 9);
  ASSERT_EQ(device.rule_values_.size(), 1u);
  const rule_value& boolean = device.rule_values_[0];
  EXPECT_EQ(boolean.kind, rule_value::Kind::Boolean);
  EXPECT_EQ(boolean.level, 2);
  EXPECT_EQ(boolean.id, "a");
  EXPECT_EQ(boolean.alarm_id, "b");
  EXPECT_EQ(boolean.name, "c");
  EXPECT_EQ(boolean.text, "d");
  EXPECT_EQ(boolean.seq, 9);
  EXPECT_EQ(boolean.value, 0.0f);

  // Texts as long as the last ones, but others.
  device.ClearRuleValues();
  device.CheckThresholdBool(2, "e", "f", "g", "h", false, 9);
  ASSERT_EQ(device.rule_values_.size(), 1u);
  const rule_value& same_lengths = device.rule_values_[0];
  EXPECT_EQ(same_lengths.id, "e");
  EXPECT_EQ(same_lengths.alarm_id, "f");
  EXPECT_EQ(same_lengths.name, "g");
  EXPECT_EQ(same_lengths.text, "h");
}

}  // namespace
