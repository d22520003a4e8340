// Online and offline: a unit goes offline after its failed cycles in a row
// and comes back with its next completed cycle; an offline unit's commands
// are answered without touching the line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/poller/poller_fixture.h"

namespace poller_test {
namespace {

using controller::ScriptedLine;
using Act = ScriptedLine::Act;

// The reason a cycle fails when its first request goes unanswered.
std::string first_request_unanswered() {
  // Taken from the fixture's own cycle, so the expected text follows the request list if that
  // changes.
  const auto first = cycle_requests().front();
  return "function " + std::to_string(static_cast<int>(first.function)) + " at " +
         std::to_string(first.address) + " count " + std::to_string(first.count) +
         " failed: " + ScriptedLine::kNoReply;
}

const std::string kCannotConnect =
    std::string("line scripted: cannot connect: ") + ScriptedLine::kNotListening;

struct CommunicationCase {
  const char* name;
  // With no retries, an ignored request ends its cycle at once, so request indexes below this
  // number are each the first request of a cycle of their own.
  int unanswered;  // the first requests, one per failed cycle
  int connects_refused;
  // Failed cycles in a row that take the unit offline; the failure that reaches this number is
  // reported as "failed" first and "offline" after it.
  long long offline_after;
  std::vector<std::string> events;
};

void PrintTo(const CommunicationCase& c, std::ostream* out) { *out << c.name; }

class Communication : public testing::TestWithParam<CommunicationCase> {};

TEST_P(Communication, ChangesAfterTheFailedCyclesInARow) {
  const CommunicationCase& c = GetParam();
  PollerTest test(
      [&c](std::size_t index, const controller::Request&) {
        return index < static_cast<std::size_t>(c.unanswered) ? Act::Ignore : Act::Answer;
      },
      "{}", 0);
  test.line.FailConnects(c.connects_refused);
  test.settings.offline_after = c.offline_after;
  // Poll() counts completed cycles, not attempts: with three requests ignored it runs four cycles
  // and stops at the one that delivers "completed 1".
  ASSERT_TRUE(test.Poll(1));
  EXPECT_EQ(test.outputs.events, c.events);
}

const std::string kFailed = "failed: " + first_request_unanswered();
const std::string kCompleted = "completed 1 data id 5156";
const std::string kOnline = "online: a cycle completed";

// Two failures against a limit of three leave no trace but themselves: neither "offline" nor
// "online" appears. Once the limit is met, "online" comes before the "completed" of the cycle that
// brought the unit back. A refused connect counts as a failed cycle just like an unanswered
// request.
INSTANTIATE_TEST_SUITE_P(
    Cases, Communication,
    testing::Values(
        CommunicationCase{"FewerFailuresThanTheLimit", 2, 0, 3, {kFailed, kFailed, kCompleted}},
        CommunicationCase{"AsManyAsTheLimit",
                          3,
                          0,
                          3,
                          {kFailed, kFailed, kFailed, "offline: " + first_request_unanswered(),
                           kOnline, kCompleted}},
        CommunicationCase{"LimitOfOne",
                          1,
                          0,
                          1,
                          {kFailed, "offline: " + first_request_unanswered(), kOnline, kCompleted}},
        CommunicationCase{"LineThatCannotBeOpened",
                          0,
                          2,
                          2,
                          {"failed: " + kCannotConnect, "failed: " + kCannotConnect,
                           "offline: " + kCannotConnect, kOnline, kCompleted}}),
    [](const testing::TestParamInfo<CommunicationCase>& info) { return info.param.name; });

// The command is queued before polling starts. Both first cycles fail, which meets the limit of
// two, and the command is answered right after the "offline" event instead of being held for the
// cycles that complete later.
TEST(OfflineUnit, HasItsCommandsAnsweredWithoutTouchingTheLine) {
  PollerTest test([](std::size_t index,
                     const controller::Request&) { return index < 2 ? Act::Ignore : Act::Answer; },
                  "{}", 0);
  test.settings.offline_after = 2;
  controller::Command command;
  command.device_id = 1;
  command.code = 106;
  // The length is given because the payload ends in a zero byte, at which a plain literal would be
  // cut to one byte. The two bytes are 25, low byte first.
  command.payload = std::string("\x19\x00", 2);
  command.text = "106:u16:25";
  auto result = test.commands.Submit(command);
  ASSERT_TRUE(test.Poll(2));

  const controller::CommandResult done = result.get();
  EXPECT_FALSE(done.sent);
  EXPECT_EQ(done.not_sent, "not sent: the unit is offline");
  for (const auto& request : test.line.performed())
    EXPECT_NE(request.function, controller::Function::WriteSingleRegister);
  // Stops the test here if events are missing, since the next lines index up to 3.
  ASSERT_GE(test.outputs.events.size(), 4u);
  EXPECT_EQ(test.outputs.events[2], "offline: " + first_request_unanswered());
  EXPECT_EQ(test.outputs.events[3], "command 106:u16:25 not acknowledged");
}

}  // namespace
}  // namespace poller_test
