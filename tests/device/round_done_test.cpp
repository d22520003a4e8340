// Completion of a cycle: the host calls in order, the hand-over and history
// of the stamped block, the alarm flag, and a host call that fails.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/runtime/tracing_services.h"
#include "kivrel/kivrel.h"
#include "tests/support/host_double.h"

namespace {

using test_support::HostDouble;

// Runs RoundDone on a device attached to a host double, then checks the calls the double recorded
// and the device's own fields. A completion stamps the block, hands it over, runs the batch check
// and stores the block in the history, and the rule values are emptied only after that. The
// double's clock and batch result steer the stamp and the alarm flag, and its throw_on makes one
// named call fail.
class RoundDone : public ::testing::Test {
 protected:
  RoundDone() {
    device.b_mode_ = 2;
    host.Attach(device);
  }
  // RoundDone prints the number of rule values, so its output is captured and returned for the
  // tests to compare.
  std::string Complete() {
    testing::internal::CaptureStdout();
    device.RoundDone();
    return testing::internal::GetCapturedStdout();
  }
  std::string StampHex() const {
    return host::hex(&device.data_.time_stamp, sizeof device.data_.time_stamp);
  }

  // Declared before the device, so it is destroyed after the device attached to it.
  HostDouble host;
  Kivrel device;
};

TEST_F(RoundDone, CallsTheHostInOrder) {
  device.rule_values_.resize(3);  // left by the host during the cycle
  EXPECT_EQ(Complete(), "rvSize is 3\n");
  EXPECT_EQ(host.CallNames(), (std::vector<std::string>{"SendSP", "Reset", "DoBatchCheckThreshold",
                                                        "SaveDeviceHistory"}));
  EXPECT_EQ(host.Calls("DoBatchCheckThreshold")[0]["args"][0].asInt(), 3);
  EXPECT_TRUE(device.rule_values_.empty());
  EXPECT_TRUE(device.data_ready_);
  EXPECT_EQ(device.seq_no_, 1);
}

TEST_F(RoundDone, WithNoRuleValuesStillRunsTheBatchCheck) {
  EXPECT_EQ(Complete(), "rvSize is 0\n");
  EXPECT_EQ(host.Calls("DoBatchCheckThreshold").size(), 1u);
}

TEST_F(RoundDone, HandsOverAndStoresTheSameStampedBlock) {
  device.data_.polled[10] = 0x42;
  Complete();
  const Json::Value sent = host.Calls("SendSP").at(0)["args"];
  const Json::Value saved = host.Calls("SaveDeviceHistory").at(0)["args"];
  EXPECT_EQ(sent[0].asInt(), 5156);
  EXPECT_EQ(sent[2].asUInt(), 558u);
  EXPECT_FALSE(sent[3].asBool());
  EXPECT_EQ(saved[1].asUInt(), 558u);
  const std::string block = sent[1].asString();
  EXPECT_EQ(block, saved[0].asString());
  // Blocks are recorded as hex, two characters per byte. The stamp is the last 7 of 558 bytes,
  // from offset 551: e807 is 2024 with the low byte first, then month 3, day 5 and 8:07:09.
  EXPECT_EQ(block.size(), 2u * 558);
  EXPECT_EQ(block.substr(2 * 551), "e8070305080709");
  EXPECT_EQ(device.last_update_, test_support::start_time());
}

TEST_F(RoundDone, StampsBySecond) {
  Complete();
  const std::string first = StampHex();
  Complete();
  // The clock has not moved, so a second completion gives the same stamp; one second later the
  // last byte goes from 09 to 0a.
  EXPECT_EQ(StampHex(), first);
  host.unit.Advance(1);
  Complete();
  EXPECT_EQ(StampHex(), "e807030508070a");
}

TEST_F(RoundDone, AlarmFlagFollowsTheBatchCheckOfThisCycle) {
  host.unit.batch_result = true;
  Complete();
  EXPECT_TRUE(device.alarm_flag_);
  // The same device completes again, which shows that the flag is cleared as well as set.
  host.unit.batch_result = false;
  Complete();
  EXPECT_FALSE(device.alarm_flag_);
}

class FailingHostCall : public RoundDone, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailingHostCall, EndsTheCompletionThereAndKeepsWhatWasDone) {
  host.throw_on = GetParam();
  device.rule_values_.resize(2);
  // Captured here and not through Complete, where the exception would skip the closing call and
  // leave the capture open.
  testing::internal::CaptureStdout();
  EXPECT_THROW(device.RoundDone(), std::runtime_error);
  testing::internal::GetCapturedStdout();

  // These hold even when SendSP, the first call, fails, so flag, time and stamp are set before any
  // host call.
  EXPECT_TRUE(device.data_ready_);
  EXPECT_EQ(device.last_update_, test_support::start_time());
  EXPECT_EQ(StampHex(), "e8070305080709");
  EXPECT_EQ(host.CallNames().back(), GetParam());
  EXPECT_TRUE(host.Calls("SaveDeviceHistory").empty() ||
              std::string(GetParam()) == "SaveDeviceHistory");
  // The values also survive a failing SaveDeviceHistory, the last call, so they are cleared only
  // after it.
  EXPECT_EQ(device.rule_values_.size(), 2u);
  // The exception must have released the mutex; it is unlocked again because destroying a locked
  // mutex is undefined.
  EXPECT_TRUE(device.data_mutex_.try_lock());
  device.data_mutex_.unlock();
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingHostCall,
                         ::testing::Values("SendSP", "Reset", "DoBatchCheckThreshold",
                                           "SaveDeviceHistory"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
