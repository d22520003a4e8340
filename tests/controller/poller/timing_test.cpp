// What the poller does over time, on a manual clock: giving up on a line
// that cannot be opened when the run has cycles to do, the warning of a line
// whose units take longer than the interval, and the cycles after one that
// took longer than the interval.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/controller/poller/poller_fixture.h"

namespace poller_test {
namespace {

struct ConnectCase {
  const char* name;
  std::optional<long long> cycles;
  bool fails;
  std::vector<double> sleeps;
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class LineNeverThere : public testing::TestWithParam<ConnectCase> {};

TEST_P(LineNeverThere, StopsTheRunOnlyWhenItHasCyclesToDo) {
  const ConnectCase& c = GetParam();
  PollerTest test;
  test.line.FailConnects(1000);
  test.settings.connect_timeout_seconds = 1;
  // Without cycles nothing but a stop request ends the run.
  test.clock.while_asleep = [&] {
    if (test.clock.slept.size() == 6) test.stop.Request();
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(test.Poll(c.cycles), !c.fails);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test.clock.slept, c.sleeps);
  EXPECT_EQ(err.find("line scripted: cannot connect for 1 s: Connection refused; stopping") !=
                std::string::npos,
            c.fails)
      << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineNeverThere,
    testing::Values(ConnectCase{"WithCycles", 1, true, {0.1, 0.2, 0.4, 0.8}},
                    ConnectCase{
                        "WithoutCycles", std::nullopt, false, {0.1, 0.2, 0.4, 0.8, 1.6, 3.2}}),
    [](const testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

TEST(LongRound, IsPointedOutAtMostOnceAMinute) {
  ManualClock* clock = nullptr;
  PollerTest test([&](std::size_t, const controller::Request&) {
    clock->Advance(0.1);  // 24 requests: 2.4 s a round
    return controller::ScriptedLine::Act::Answer;
  });
  clock = &test.clock;
  test.settings.interval_seconds = 1;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(test.Poll(30));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning =
      "line scripted: a round of its units takes 2.4 s, longer than --interval 1 s";
  std::size_t warnings = 0;
  for (auto at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1))
    ++warnings;
  // 30 rounds of 2.4 s: at the first, and again a minute later.
  EXPECT_EQ(warnings, 2u) << err;
}

// A reply that came late made one cycle longer than the interval: the next
// cycle starts as soon as it ends, and the interval counts from there.
TEST(LongCycle, IsFollowedByTheNextAtOnce) {
  constexpr std::size_t kRequests = 24;  // a cycle
  ManualClock* clock = nullptr;
  PollerTest test([&](std::size_t index, const controller::Request&) {
    clock->Advance(index == kRequests + 3 ? 0.63 : 0.03);  // 0.72 s a cycle
    return controller::ScriptedLine::Act::Answer;
  });
  clock = &test.clock;
  test.settings.interval_seconds = 1;
  ASSERT_TRUE(test.Poll(4));
  ASSERT_EQ(test.line.performed().size(), 4 * kRequests);
  // After the first cycle, none after the 1.32 s one, then the interval again.
  ASSERT_EQ(test.clock.slept.size(), 2u);
  EXPECT_NEAR(test.clock.slept[0], 0.28, 1e-9);
  EXPECT_NEAR(test.clock.slept[1], 0.28, 1e-9);
}

}  // namespace
}  // namespace poller_test

namespace poller_test {
namespace {

// The failed cycles of a line that cannot be opened come at the interval,
// whatever the back-off of the attempts to open it; the warning comes once,
// and again an hour later.
TEST(LineDown, FailsItsCyclesAtTheIntervalAndWarnsOnceAnHour) {
  PollerTest test;
  test.line.FailConnects(1000000);
  test.settings.interval_seconds = 5;
  test.settings.offline_after = 3;
  std::vector<std::pair<double, std::string>> events;
  const auto start = test.clock.Now();
  const auto now = [&] { return std::chrono::duration<double>(test.clock.Now() - start).count(); };
  test.outputs.after = [&](const std::string& event) { events.emplace_back(now(), event); };
  test.clock.while_asleep = [&] {
    if (now() >= 2 * 3600 + 60) test.stop.Request();
  };
  testing::internal::CaptureStderr();
  test.Poll(std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].first, 0);
  EXPECT_NEAR(events[1].first, 5, 1e-9);
  EXPECT_NEAR(events[2].first, 10, 1e-9);
  EXPECT_EQ(events[3].second.rfind("offline: ", 0), 0u) << events[3].second;
  EXPECT_NEAR(events[3].first, 10, 1e-9);
  // Two hours at 5 s: one failed cycle per interval, no more.
  EXPECT_NEAR(static_cast<double>(events.size()), (2 * 3600 + 60) / 5.0 + 1, 2);

  std::size_t warnings = 0;
  for (std::size_t at = err.find("cannot connect"); at != std::string::npos;
       at = err.find("cannot connect", at + 1))
    ++warnings;
  // When it went down, the unit going offline, and each hour the line's
  // reminder and the unit's.
  EXPECT_EQ(warnings, 6u) << err;
  // The back-off reached a minute: about 60 attempts an hour after the first.
  const auto attempts = err.rfind("still, after ");
  ASSERT_NE(attempts, std::string::npos) << err;
  const int tried = std::stoi(err.substr(attempts + 13));
  EXPECT_GE(tried, 125) << err;
  EXPECT_LE(tried, 135) << err;
}

}  // namespace
}  // namespace poller_test
