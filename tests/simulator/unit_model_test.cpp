// The running unit: on/off, operating mode, compressors, counters and
// measurements that follow their set points.

#include <gtest/gtest.h>

#include <cstdlib>

#include "simulator/unit_model.h"

namespace sim_test {
namespace {

using sim::Space;

// The model is built on the store, so the store must stay declared first. Tests change the store,
// call advance and then read the result; the times they pass never go down within a test.
class RunningUnit : public ::testing::Test {
 protected:
  std::uint16_t reg(int address) const { return store.value(Space::Register, address); }
  std::uint16_t bit(int address) const { return store.value(Space::Bit, address); }
  // The write alone changes only the set point; the advance lets the model act on it before the
  // test looks.
  void switch_to(int on, double at) {
    store.write(Space::Register, 3509, static_cast<std::uint16_t>(on));
    model.advance(at);
  }

  sim::UnitStore store;
  sim::UnitModel model{store};
};

TEST_F(RunningUnit, StartsRunningAndCoolingNearItsSetPoints) {
  EXPECT_EQ(reg(3509), 1);
  EXPECT_EQ(bit(8001), 1);
  EXPECT_EQ(reg(8001), sim::kModeCooling);
  EXPECT_EQ(reg(8118), 1);
  EXPECT_EQ(reg(8150), 1);
  // Temperatures are in tenths, so 3 allows 0.3 degrees. The 16-bit values widen to int before the
  // subtraction, so a negative difference is fine.
  EXPECT_LE(std::abs(reg(8003) - reg(3502)), 3);  // supply air at its set point
  EXPECT_LE(std::abs(reg(8006) - reg(3504)), 10);
}

TEST_F(RunningUnit, SwitchingOffStopsEverythingThatRuns) {
  switch_to(0, 1);
  EXPECT_EQ(bit(8001), 0);
  EXPECT_EQ(reg(8001), 0);  // stopped
  EXPECT_EQ(reg(8118), 0);
  EXPECT_EQ(bit(8131), 0);
  EXPECT_EQ(reg(8105), 0);  // compressor frequency
  switch_to(1, 2);
  EXPECT_EQ(bit(8001), 1);
  EXPECT_EQ(reg(8118), 1);
}

TEST_F(RunningUnit, RunTimesGrowOnlyWhileOn) {
  const std::uint16_t at_start = reg(8007);
  model.advance(30);
  EXPECT_EQ(reg(8007), at_start + 3);  // one every ten seconds
  // Switched off at the same moment, 30, so no further running time adds up; the time to 100 must
  // then count for nothing.
  switch_to(0, 30);
  model.advance(100);
  EXPECT_EQ(reg(8007), at_start + 3);
}

TEST_F(RunningUnit, MeasurementsFollowANewSetPointSlowly) {
  store.write(Space::Register, 3502, 220);
  model.advance(1);
  // 220 means 22.0, and one second is too short to get there from about 18.0.
  EXPECT_LT(reg(8003), 200);  // still near the old 18.0
  model.advance(300);
  EXPECT_LE(std::abs(reg(8003) - 220), 4);
  EXPECT_LE(std::abs(reg(8005) - 280), 5);  // return air stays 6.0 above
}

TEST_F(RunningUnit, ARaisedHumiditySetPointMakesItHumidify) {
  store.write(Space::Register, 3504, 650);
  model.advance(1);
  EXPECT_EQ(reg(8001), sim::kModeCooling | sim::kModeHumidifying);
  EXPECT_EQ(bit(8004), 1);
  model.advance(400);
  // By now the humidity has followed its new set point into the band, so the humidifying bit is
  // gone and cooling remains.
  EXPECT_EQ(reg(8001), sim::kModeCooling);
  EXPECT_EQ(bit(8004), 0);
}

TEST_F(RunningUnit, APinnedValueStaysUntilReleased) {
  store.pin(Space::Register, 8005, 0x8000);
  model.advance(50);
  EXPECT_EQ(reg(8005), 0x8000);
  store.release(Space::Register, 8005);
  // The release alone is not what is tested: the model puts its own value back on the next
  // advance.
  model.advance(51);
  EXPECT_NE(reg(8005), 0x8000);
}

// The band is 50 to either side of the set point, with its edge inside: 550 against 500 only
// cools, 551 also dehumidifies, and 449 also humidifies. Switched off gives 0 even at 900.
TEST(OperatingMode, FollowsOnOffAndTheHumidityBand) {
  EXPECT_EQ(sim::operating_mode(false, 900, 500), 0);
  EXPECT_EQ(sim::operating_mode(true, 550, 500), sim::kModeCooling);
  EXPECT_EQ(sim::operating_mode(true, 551, 500), sim::kModeCooling | sim::kModeDehumidifying);
  EXPECT_EQ(sim::operating_mode(true, 449, 500), sim::kModeCooling | sim::kModeHumidifying);
}

}  // namespace
}  // namespace sim_test
