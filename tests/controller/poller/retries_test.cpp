// Retries within the cycle: a request that fails for a reason worth retrying
// is sent again before the device hears of the failure; an exception other
// than busy is the unit's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/poller/poller_fixture.h"

namespace poller_test {
namespace {

using controller::ScriptedLine;
using Act = ScriptedLine::Act;

constexpr std::size_t kFailing = 5;

struct RetryCase {
  const char* name;
  std::vector<Act> acts;  // how the sends of request kFailing are met, the last repeated
  int retries;
  int sends;  // of request kFailing in the first cycle
  bool completes;
  int connects;
  std::vector<double> sleeps;
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class Retry : public testing::TestWithParam<RetryCase> {};

TEST_P(Retry, SendsTheRequestAgainOnlyForAFailureWorthIt) {
  const RetryCase& c = GetParam();
  std::size_t sent_failing = 0;
  PollerTest test(
      [&](std::size_t index, const controller::Request&) {
        if (index < kFailing || sent_failing == c.acts.size()) return Act::Answer;
        if (index >= kFailing + c.acts.size()) return Act::Answer;
        return c.acts[sent_failing++];
      },
      "{}", c.retries);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(test.Poll(1));
  const std::string device_out = testing::internal::GetCapturedStdout();

  const auto cycle = cycle_requests();
  std::vector<ScriptedLine::Performed> expected(cycle.begin(), cycle.begin() + kFailing);
  expected.insert(expected.end(), static_cast<std::size_t>(c.sends), cycle[kFailing]);
  if (c.completes) {
    expected.insert(expected.end(), cycle.begin() + kFailing + 1, cycle.end());
  } else {
    expected.insert(expected.end(), cycle.begin(), cycle.end());
  }
  EXPECT_EQ(test.line.performed(), expected);
  EXPECT_EQ(test.outputs.retried.front(), c.sends - 1);
  EXPECT_EQ(test.outputs.events.front().rfind("completed", 0) == 0, c.completes);
  // The device heard of a failure only when no send was answered.
  EXPECT_EQ(device_out.find("SPModbus get error") != std::string::npos, !c.completes);
  EXPECT_EQ(test.line.connects(), c.connects);
  EXPECT_EQ(test.clock.slept, c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retry,
    testing::Values(
        RetryCase{"UnansweredOnce", {Act::Ignore, Act::Answer}, 2, 2, true, 1, {}},
        RetryCase{"BadCrcTwice", {Act::Corrupt, Act::Corrupt, Act::Answer}, 2, 3, true, 1, {}},
        RetryCase{
            "MoreFailuresThanRetries", {Act::Ignore, Act::Ignore, Act::Ignore}, 2, 3, false, 1, {}},
        RetryCase{"NoRetries", {Act::Ignore}, 0, 1, false, 1, {}},
        RetryCase{"BusyWaitsFirst", {Act::Busy, Act::Answer}, 2, 2, true, 1, {0.1}},
        RetryCase{"DroppedConnectionOpenedAgain", {Act::Drop, Act::Answer}, 2, 2, true, 2, {}},
        RetryCase{"ExceptionIsTheAnswer", {Act::Refuse}, 2, 1, false, 1, {}}),
    [](const testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace poller_test
