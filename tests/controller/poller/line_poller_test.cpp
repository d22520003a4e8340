// The poller's own logic, in process against a scripted line: cycles, a
// failed request abandoning its cycle, back-off while the line cannot be
// opened, commands between cycles, and an output that fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kivrel/link/register_map.h"
#include "tests/controller/poller/poller_fixture.h"

namespace poller_test {
namespace {

using controller::Function;
using controller::Outcome;
using controller::ScriptedLine;
using Act = ScriptedLine::Act;

// Drives the poller through PollerTest and compares three records: the requests the scripted line
// performed, the events the outputs heard, and the sleeps asked of the manual clock. A test
// scripts the line or the clock first, then calls Poll() with the number of completed cycles
// wanted, and reads the records once it has returned. Commands go in through the queue beforehand,
// or from the clock's callback during a sleep, and are answered through futures. This constant is
// the size in bytes of the block each completed cycle hands to the outputs.
constexpr std::size_t kBlockBytes = 558;

// The requests of that many whole cycles, one after another; a test adds commands or an abandoned
// cycle's requests around them.
std::vector<ScriptedLine::Performed> cycles_of(int count) {
  std::vector<ScriptedLine::Performed> all;
  for (int i = 0; i < count; ++i) {
    const auto one = cycle_requests();
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

TEST(LinePoller, DeliversEveryReplyAndHandsTheBlockToTheOutputs) {
  PollerTest test;
  test.line.SetRegister(3502, 245);
  ASSERT_TRUE(test.Poll(2));
  EXPECT_EQ(test.line.performed(), cycles_of(2));
  EXPECT_EQ(test.outputs.events,
            (std::vector<std::string>{"completed 1 data id 5156", "completed 2 data id 5156"}));
  ASSERT_EQ(test.outputs.blocks.size(), 2u);
  const std::size_t at = kivrel::link::reg(3502).offset;
  for (const auto& block : test.outputs.blocks) {
    ASSERT_EQ(block.size(), kBlockBytes);
    // Registers lie in the block low byte first, so 245 fills the first byte and leaves the second
    // zero. The cast is needed where char is signed, as the byte would otherwise compare as -11.
    EXPECT_EQ(static_cast<unsigned char>(block[at]), 245);
    EXPECT_EQ(block[at + 1], 0);
  }
}

TEST(LinePoller, ABitReadRaisesItsAlarmBeforeTheCycleCompletes) {
  // Rule mode 0 reports the first alarm point, from bit 8017, as 12017.
  PollerTest test({}, "{\"appSetting\": {\"b_mode\": 0}}");
  test.line.SetBit(8017, 1);
  ASSERT_TRUE(test.Poll(1));
  EXPECT_EQ(test.outputs.events,
            (std::vector<std::string>{"raised 12017", "completed 1 data id 5156"}));
}

TEST(LinePoller, GivesTheSnapshotOnlyForTheCyclesAnOutputWantsItFor) {
  PollerTest test;
  // The outputs decide from the cycle's block.
  test.outputs.wants_snapshot = [](const controller::CycleCompleted& cycle) {
    // Checking the size here proves that the block is already filled in when an output is asked
    // whether it wants the snapshot.
    return cycle.cycle == 2 && cycle.block.size() == kBlockBytes;
  };
  ASSERT_TRUE(test.Poll(3));
  PollerTest without;
  ASSERT_TRUE(without.Poll(1));
  ASSERT_EQ(test.outputs.snapshots.size(), 3u);
  EXPECT_EQ(test.outputs.snapshots[0], "");
  EXPECT_EQ(test.outputs.snapshots[1].front(), '{');
  EXPECT_EQ(test.outputs.snapshots[2], "");
  EXPECT_EQ(without.outputs.snapshots, std::vector<std::string>{""});
}

// The document comes first, so that an output can take the text only where
// there is no document.
TEST(LinePoller, GivesTheDocumentOnlyForTheCyclesAnOutputWantsItFor) {
  PollerTest test;
  test.outputs.wants_document = [](const controller::CycleCompleted& cycle) {
    return cycle.cycle != 2;
  };
  test.outputs.wants_snapshot = [](const controller::CycleCompleted& cycle) {
    return cycle.cycle == 3 && cycle.document != nullptr;
  };
  ASSERT_TRUE(test.Poll(3));
  ASSERT_EQ(test.outputs.documents.size(), 3u);
  EXPECT_EQ(test.outputs.documents[0].front(), '{');
  EXPECT_EQ(test.outputs.documents[1], "");
  EXPECT_EQ(test.outputs.documents[2], test.outputs.snapshots[2]);
  EXPECT_EQ(test.outputs.snapshots[0], "");
}

struct FailureCase {
  const char* name;
  Act act;
  const char* reason;
  int connects;  // a dropped connection is opened again
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailedRequest : public testing::TestWithParam<FailureCase> {};

// Counted from zero over the whole run, so only the sixth request of the first cycle fails. The
// next cycle starts at index 6 and is answered in full.
constexpr std::size_t kFailing = 5;

TEST_P(FailedRequest, AbandonsItsCycleAndTheNextOneStartsOver) {
  const FailureCase& c = GetParam();
  PollerTest test(
      [&c](std::size_t index, const controller::Request&) {
        return index == kFailing ? c.act : Act::Answer;
      },
      "{}", 0);
  ASSERT_TRUE(test.Poll(2));
  const auto cycle = cycle_requests();
  // The extra one takes in the failing request itself, which the line records as performed: six
  // requests, then two whole cycles.
  auto expected = std::vector<ScriptedLine::Performed>(cycle.begin(), cycle.begin() + kFailing + 1);
  const auto two = cycles_of(2);
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(test.line.performed(), expected);
  ASSERT_EQ(test.outputs.events.size(), 3u);
  EXPECT_EQ(test.outputs.events[0],
            "failed: function " + std::to_string(static_cast<int>(cycle[kFailing].function)) +
                " at " + std::to_string(cycle[kFailing].address) + " count " +
                std::to_string(cycle[kFailing].count) + " failed: " + c.reason);
  // The failed cycle takes no number: the events are the failure, "completed 1" and "completed 2".
  EXPECT_EQ(test.outputs.events[2], "completed 2 data id 5156");
  EXPECT_EQ(test.line.connects(), c.connects);
}

INSTANTIATE_TEST_SUITE_P(
    Acts, FailedRequest,
    testing::Values(FailureCase{"Refused", Act::Refuse, ScriptedLine::kRefusal, 1},
                    FailureCase{"Unanswered", Act::Ignore, ScriptedLine::kNoReply, 1},
                    FailureCase{"Dropped", Act::Drop, ScriptedLine::kDropped, 2}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct BackoffCase {
  const char* name;
  int failing_connects;
  std::vector<double> sleeps;  // seconds, in order
};

void PrintTo(const BackoffCase& c, std::ostream* out) { *out << c.name; }

class LineNotThere : public testing::TestWithParam<BackoffCase> {};

TEST_P(LineNotThere, WaitsLongerEachTimeUpToAMinute) {
  PollerTest test;
  test.line.FailConnects(GetParam().failing_connects);
  // Leaves room for the longest case, whose eleven waits add up to 162.3 s.
  test.settings.connect_timeout_seconds = 300;
  ASSERT_TRUE(test.Poll(1));
  // Comparing doubles exactly works because doubling 0.1 changes only the exponent, so each wait
  // equals its literal. Waits worked out by other arithmetic could differ in the last bit.
  EXPECT_EQ(test.clock.slept, GetParam().sleeps);
  EXPECT_EQ(test.line.performed(), cycles_of(1));
}

// The tenth wait is 51.2 s; doubled again it would be 102.4 s, so the eleventh is held at 60 s.
// With no refusal the list is empty, as there is no sleep after the last cycle either.
INSTANTIATE_TEST_SUITE_P(
    Connects, LineNotThere,
    testing::Values(BackoffCase{"OpensAtOnce", 0, {}}, BackoffCase{"OneRefusal", 1, {0.1}},
                    BackoffCase{"DoublingToTheCap",
                                11,
                                {0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 51.2, 60}}),
    [](const testing::TestParamInfo<BackoffCase>& info) { return info.param.name; });

// Cycles are due at fixed times counted from the start of the run, not from the end of the cycle
// before. The first is due at 0 and the second at 5, so 5 - 0.3 leaves 4.7 s; the third then gets
// its full 5 s. Three cycles have only two waits between them, which with the two back-offs makes
// four sleeps.
TEST(LinePoller, KeepsItsIntervalFromTheFirstCycle) {
  PollerTest test;
  test.line.FailConnects(2);
  test.settings.interval_seconds = 5;
  ASSERT_TRUE(test.Poll(3));
  // 0.3 s of back-off at the start shortens the wait for the second cycle.
  ASSERT_EQ(test.clock.slept.size(), 4u);
  EXPECT_DOUBLE_EQ(test.clock.slept[0], 0.1);
  EXPECT_DOUBLE_EQ(test.clock.slept[1], 0.2);
  EXPECT_NEAR(test.clock.slept[2], 4.7, 1e-9);
  EXPECT_DOUBLE_EQ(test.clock.slept[3], 5);
}

// The payload carries 25 as two bytes, low byte first, and the device turns it into the word 250
// for register 3502, which is what the tests look for on the line.
controller::Command set_point_command() {
  controller::Command command;
  command.device_id = 1;
  command.code = 106;  // return-air set point, in tenths: 25.0
  command.payload = std::string("\x19\x00", 2);
  command.text = "106:u16:25";
  return command;
}

struct CommandCase {
  const char* name;
  Act write;
  Outcome outcome;
  bool acknowledged;
  const char* said;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class QueuedCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(QueuedCommand, IsPerformedAfterTheFirstCycleAndReportsItsRequests) {
  const CommandCase& c = GetParam();
  PollerTest test(
      [&c](std::size_t, const controller::Request& request) {
        // Only the write meets the scripted act; the reads are answered, so whatever differs
        // between the cases comes from the command.
        return request.function == Function::WriteSingleRegister ? c.write : Act::Answer;
      },
      "{}", 0);
  auto result = test.commands.Submit(set_point_command());
  ASSERT_TRUE(test.Poll(2));

  auto expected = cycles_of(1);
  // Unit 1, register 3502 and the value 250. A whole cycle is expected after it in every case, so
  // a write that fails does not cost the poller its next cycle.
  expected.push_back({Function::WriteSingleRegister, 1, 3502, 250});
  const auto cycle = cycle_requests();
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(test.line.performed(), expected);

  // Fails at once if the command was never answered, where get() would block for good.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const controller::CommandResult done = result.get();
  EXPECT_TRUE(done.sent);
  // Zero even when the write was refused or unanswered: the device's result alone does not tell
  // whether the unit took the command.
  EXPECT_EQ(done.result, 0);
  ASSERT_EQ(done.requests.size(), 1u);
  EXPECT_EQ(done.requests[0].function, Function::WriteSingleRegister);
  EXPECT_EQ(done.requests[0].address, 3502);
  EXPECT_EQ(done.requests[0].outcome, c.outcome);
  EXPECT_EQ(done.acknowledged, c.acknowledged);
  ASSERT_TRUE(done.command_result.has_value());
  EXPECT_EQ(done.outcome, c.said);
  EXPECT_EQ(test.outputs.events[1], std::string("command 106:u16:25 ") +
                                        (c.acknowledged ? "acknowledged" : "not acknowledged"));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, QueuedCommand,
    testing::Values(CommandCase{"Answered", Act::Answer, Outcome::Answered, true, "acknowledged"},
                    CommandCase{"Refused", Act::Refuse, Outcome::Refused, false,
                                "refused by the device"},
                    CommandCase{"Unanswered", Act::Ignore, Outcome::Failed, false,
                                "no acknowledgement within 1 s"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// The first cycle ends at its first request, so the line sees that one read, a whole cycle, the
// write and another whole cycle. The single failure delays the command but does not lose it.
TEST(LinePoller, KeepsACommandUntilTheUnitHasCompletedACycle) {
  PollerTest test([](std::size_t index,
                     const controller::Request&) { return index == 0 ? Act::Ignore : Act::Answer; },
                  "{}", 0);
  auto result = test.commands.Submit(set_point_command());
  ASSERT_TRUE(test.Poll(2));
  auto expected = std::vector<ScriptedLine::Performed>{cycle_requests().front()};
  const auto cycle = cycle_requests();
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  expected.push_back({Function::WriteSingleRegister, 1, 3502, 250});
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(test.line.performed(), expected);
  EXPECT_TRUE(result.get().acknowledged);
}

TEST(LinePoller, PerformsACommandSubmittedWhileItWaitsBeforeTheNextCycle) {
  PollerTest test;
  std::future<controller::CommandResult> result;
  test.clock.while_asleep = [&] {
    // The callback runs on each sleep; a future that is already valid shows that the command is
    // queued, so it is submitted only once.
    if (!result.valid()) result = test.commands.Submit(set_point_command());
  };
  test.settings.interval_seconds = 1;
  ASSERT_TRUE(test.Poll(3));
  auto expected = cycles_of(2);
  expected.push_back({Function::WriteSingleRegister, 1, 3502, 250});
  const auto cycle = cycle_requests();
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(test.line.performed(), expected);
  EXPECT_EQ(test.line.Register(3502), 250);
  EXPECT_TRUE(result.get().acknowledged);
}

// The refused connect makes the poller sleep, and the stop is requested during that sleep. Polling
// therefore ends before the first request, with the command still queued.
TEST(LinePoller, AnswersCommandsLeftWhenPollingEndsAsNotSent) {
  PollerTest test;
  test.line.FailConnects(1);
  test.clock.while_asleep = [&] { test.stop.Request(); };
  auto result = test.commands.Submit(set_point_command());
  test.Poll(1);
  const controller::CommandResult done = result.get();
  EXPECT_FALSE(done.sent);
  EXPECT_EQ(done.not_sent, "not sent: the controller is stopping");
  EXPECT_TRUE(test.line.performed().empty());
  // The queue stays closed after the run: a late command is answered as not sent, and get()
  // returns although nobody polls any more.
  EXPECT_FALSE(test.commands.Submit(set_point_command()).get().sent);
}

// How an output's failure ends a run, wherever it happened: said once, the
// run ends as failed, nothing after it is polled, and every output still
// hears of the event that failed.
struct FailingOutputCase {
  const char* name;
  const char* config;
  // Runs after the fixture is built and before polling, to prepare the line for the failing event.
  std::function<void(PollerTest&)> set_up;
  const char* failing_event;  // the event the first output fails at
  std::vector<ScriptedLine::Performed> polled;
};

class FailingOutput : public testing::TestWithParam<FailingOutputCase> {};

TEST_P(FailingOutput, EndsTheRunOnceAndEveryOutputHearsOfTheEvent) {
  const FailingOutputCase& c = GetParam();
  PollerTest test({}, c.config);
  c.set_up(test);
  const std::string failing = c.failing_event;
  // Throws from the first output once it has the event. The event is matched by its beginning,
  // since "completed 2" is followed by the data id.
  test.outputs.after = [failing](const std::string& event) {
    if (event.rfind(failing, 0) == 0) throw controller::OutputError("cannot keep it");
  };
  // Captured only around Poll(), and fetched before the checks so that they can print it when they
  // fail.
  testing::internal::CaptureStderr();
  const bool kept = test.Poll(5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(kept);
  EXPECT_EQ(test.line.performed(), c.polled);
  const auto said = err.find("cannot keep it; stopping\n");
  EXPECT_NE(said, std::string::npos) << err;
  // Looks for a second mention just past the first. If there was no first, npos + 1 wraps to 0 and
  // the whole text is searched.
  EXPECT_EQ(err.find("cannot keep it", said + 1), std::string::npos) << "said twice: " << err;
  // An output that throws inside the device's call must not be reported as an error of the device.
  EXPECT_EQ(err.find("the device raised an error"), std::string::npos) << err;
  EXPECT_NE(std::find_if(test.later.events.begin(), test.later.events.end(),
                         [&](const std::string& event) { return event.rfind(failing, 0) == 0; }),
            test.later.events.end())
      << "the output after the failing one did not hear of it";
}

INSTANTIATE_TEST_SUITE_P(
    LinePoller, FailingOutput,
    testing::Values(FailingOutputCase{"AtTheEndOfACycle", "{}", [](PollerTest&) {}, "completed 2",
                                      cycles_of(2)},
                    // Rule mode 0 reports the first alarm point, from bit 8017, inside
                    // the device's call that delivers the bit read.
                    FailingOutputCase{"InsideTheDevicesHostService",
                                      "{\"appSetting\": {\"b_mode\": 0}}",
                                      [](PollerTest& test) { test.line.SetBit(8017, 1); },
                                      "raised 12017", cycles_of(1)}),
    [](const testing::TestParamInfo<FailingOutputCase>& info) { return info.param.name; });

}  // namespace
}  // namespace poller_test
