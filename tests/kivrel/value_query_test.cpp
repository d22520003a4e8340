// Single-value queries: the device never answers one, and its message says
// why.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "kivrel/kivrel.h"
#include "tests/support/host_double.h"

namespace {

// In English: data not ready, data timed out, variable not supported. The last is the answer while
// the data is fresh, so the tests use it as the sign of freshness.
constexpr char kNotReady[] = "数据未就绪";
constexpr char kTimedOut[] = "数据已超时";
constexpr char kNotOffered[] = "不支持变量";

class ValueQuery : public ::testing::Test {
 protected:
  ValueQuery() {
    device.b_mode_ = 2;
    host.Attach(device);
  }

  // The message of the exception a query ends in; the exception must be a
  // std::out_of_range itself.
  std::string Query(unsigned int index = 0, const std::string& name = "") const {
    try {
      device.Get_Value(index, name);
    } catch (const std::out_of_range& e) {
      // The handler also catches classes derived from std::out_of_range; comparing the dynamic
      // type rejects those.
      EXPECT_EQ(typeid(e), typeid(std::out_of_range));
      return e.what();
    }
    ADD_FAILURE() << "Get_Value returned";
    return {};
  }

  // Ends a cycle directly, without going through its steps. The capture only keeps the device's
  // output out of the test log.
  void CompleteCycle() {
    testing::internal::CaptureStdout();
    device.RoundDone();
    testing::internal::GetCapturedStdout();
  }

  test_support::HostDouble host;
  Kivrel device;
};

TEST_F(ValueQuery, BeforeAnyCycleDataIsNotReady) {
  EXPECT_EQ(Query(), kNotReady);
  EXPECT_EQ(Query(7, "any name"), kNotReady);
  // Neither an extreme index nor a long name may change the answer: readiness is settled first.
  EXPECT_EQ(Query(0xffffffffu, std::string(300, 'x')), kNotReady);
}

TEST_F(ValueQuery, FreshForSixtySecondsThenTimedOut) {
  CompleteCycle();
  EXPECT_EQ(Query(), kNotOffered);
  // The limit is inclusive: an age of 60 seconds is still fresh and 61 is not.
  host.unit.Advance(60);
  EXPECT_EQ(Query(), kNotOffered);
  host.unit.Advance(1);
  EXPECT_EQ(Query(), kTimedOut);
  host.unit.Advance(86400);
  EXPECT_EQ(Query(3, "name"), kTimedOut);
}

TEST_F(ValueQuery, ANewCycleMakesTheDataFreshAgain) {
  CompleteCycle();
  host.unit.Advance(120);
  ASSERT_EQ(Query(), kTimedOut);
  CompleteCycle();
  EXPECT_EQ(Query(), kNotOffered);
}

TEST_F(ValueQuery, AClockSetBackIsNotATimeOut) {
  CompleteCycle();
  // The age is now -1 second. It has to be handled as a signed number, since as an unsigned one it
  // would be huge and count as timed out.
  host.unit.Advance(-1);
  EXPECT_EQ(Query(), kNotOffered);
  host.unit.Advance(-86400);
  EXPECT_EQ(Query(), kNotOffered);
}

TEST_F(ValueQuery, ACachedBlockMakesTheDataReady) {
  const std::vector<unsigned char> block(sizeof(Kivrel_Data_t), 0x11);
  testing::internal::CaptureStdout();
  // Loading counts as a completed cycle for the age as well, so 61 seconds later the cached data
  // times out like polled data.
  ASSERT_TRUE(device.LoadFromCache(block.data(), static_cast<int>(block.size())));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Query(), kNotOffered);
  host.unit.Advance(61);
  EXPECT_EQ(Query(), kTimedOut);
}

}  // namespace
