// A line found out of step: the cycle's replies so far are dropped and the
// cycle is polled again from its first request, as often as the retries
// allow; a reply that may end a cycle is delivered only once the line is sure
// of it, and only the last one once the cycle's length is known.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/poller/poller_fixture.h"

namespace poller_test {
namespace {

using controller::ScriptedLine;
using Act = ScriptedLine::Act;

constexpr std::size_t kOutOfStepAt = 7;

struct OutOfStepCase {
  const char* name;
  int times;  // the attempts of the first cycle found out of step at kOutOfStepAt
  int retries;
  bool completes;
};

void PrintTo(const OutOfStepCase& c, std::ostream* out) { *out << c.name; }

class OutOfStep : public testing::TestWithParam<OutOfStepCase> {};

TEST_P(OutOfStep, PollsTheCycleAgainFromItsFirstRequest) {
  const OutOfStepCase& c = GetParam();
  PollerTest test(
      [&](std::size_t index, const controller::Request&) {
        const std::size_t attempt = index / (kOutOfStepAt + 1);
        const bool faulted = attempt < static_cast<std::size_t>(c.times) &&
                             index % (kOutOfStepAt + 1) == kOutOfStepAt;
        return faulted ? Act::OutOfStep : Act::Answer;
      },
      "{}", c.retries);
  ASSERT_TRUE(test.Poll(1));

  const auto cycle = cycle_requests();
  std::vector<ScriptedLine::Performed> expected;
  const int attempts = std::min(c.times, c.retries + 1);
  for (int attempt = 0; attempt < attempts; ++attempt)
    expected.insert(expected.end(), cycle.begin(), cycle.begin() + kOutOfStepAt + 1);
  if (c.completes) expected.insert(expected.end(), cycle.begin(), cycle.end());
  // A cycle that failed is followed by others until one completes.
  const auto& performed = test.line.performed();
  ASSERT_GE(performed.size(), expected.size());
  EXPECT_EQ(std::vector<ScriptedLine::Performed>(
                performed.begin(), performed.begin() + static_cast<long>(expected.size())),
            expected);
  const std::string& first_event = test.outputs.events.front();
  EXPECT_EQ(first_event.rfind(c.completes ? "completed" : "failed", 0), 0u) << first_event;
  EXPECT_EQ(first_event.find(ScriptedLine::kOutOfStep) != std::string::npos, !c.completes)
      << first_event;
  EXPECT_EQ(test.outputs.retried.front(), c.completes ? c.times : c.retries);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutOfStep,
                         testing::Values(OutOfStepCase{"Once", 1, 2, true},
                                         OutOfStepCase{"AsOftenAsTheRetries", 2, 2, true},
                                         OutOfStepCase{"MoreOftenThanTheRetries", 3, 2, false},
                                         OutOfStepCase{"NoRetries", 1, 0, false}),
                         [](const testing::TestParamInfo<OutOfStepCase>& info) {
                           return info.param.name;
                         });

TEST(UnsureLine, ConfirmsEveryReplyOfTheFirstCycleAndThenOnlyTheLast) {
  PollerTest test;
  const std::size_t cycle_length = cycle_requests().size();
  test.line.BeUnsure([](std::size_t index) { return index != 0; });
  ASSERT_TRUE(test.Poll(2));
  std::vector<std::size_t> expected{1};  // the first reply, found out of step
  for (std::size_t request = 1; request <= cycle_length; ++request)
    expected.push_back(1 + request);         // every reply of the cycle polled again
  expected.push_back(1 + 2 * cycle_length);  // the last of the second cycle
  EXPECT_EQ(test.line.confirmed_after(), expected);
  ASSERT_EQ(test.outputs.events.size(), 2u);
  EXPECT_EQ(test.outputs.events[0].rfind("completed 1", 0), 0u) << test.outputs.events[0];
  EXPECT_EQ(test.outputs.retried.front(), 1);
}

}  // namespace
}  // namespace poller_test
