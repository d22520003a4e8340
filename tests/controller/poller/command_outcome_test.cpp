// The one line that says how a command went, and whether it counts as a
// success, from what its requests met on the line and what the device
// reported afterwards.

#include "controller/poller/command_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using controller::Function;
using controller::Outcome;

// Runs judge_command() over a table of made-up results. Each case becomes a Command and a
// CommandResult holding one read and, where the case has one, a write; the test then compares the
// outcome text and the acknowledged flag that the call leaves in the result. No poller or line
// takes part. WriteMet describes that write: how it ended, the word sent and the word that came
// back, with -1 for both in the cases that were not Answered.
struct WriteMet {
  Outcome outcome;
  int wanted;
  int answered;
};

struct OutcomeCase {
  const char* name;
  bool sent;
  // Matters when no write was made: true turns its absence into "refused by the device", false
  // leaves the device's result to decide.
  bool must_write;
  std::optional<WriteMet> write;  // none: the device issued no write
  // Outranks the echoed words: 0 and 1 count as a success, while 3 is a failure even where the
  // unit answered 1 to a 1. With none or -1, a write that was made is judged by its own outcome
  // and words.
  std::optional<int> command_result;
  int result;
  // Shown in hexadecimal and cut after 32 bytes, so 40 zero bytes give 64 digits and then "... (40
  // bytes)".
  std::string out;
  std::string said;
  bool acknowledged;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes, so it must stay in the struct's namespace.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class CommandOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(CommandOutcome, SaysHowItWent) {
  const OutcomeCase& c = GetParam();
  controller::Command command;
  command.must_write = c.must_write;
  controller::CommandResult result =
      c.sent ? controller::CommandResult{} : controller::not_sent("not sent: the unit is offline");
  result.sent = c.sent;
  result.result = c.result;
  result.out = c.out;
  result.command_result = c.command_result;
  // A read the command made before its write does not count as the write.
  result.requests.push_back({Function::ReadHoldingRegisters, 3501, 2, Outcome::Answered, ""});
  if (c.write)
    result.requests.push_back({Function::WriteSingleRegister, 3509, 1, c.write->outcome,
                               c.write->outcome == Outcome::Answered ? "" : "why", c.write->wanted,
                               c.write->answered});
  // The 0.5 is the reply timeout in seconds, which the "Unanswered" case expects to read back in
  // its text.
  controller::judge_command(command, 0.5, result);
  EXPECT_EQ(result.outcome, c.said);
  EXPECT_EQ(result.acknowledged, c.acknowledged);
}

const WriteMet kAnswered{Outcome::Answered, 1, 1};
const WriteMet kAnsweredOtherwise{Outcome::Answered, 225, 220};

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandOutcome,
    testing::Values(
        OutcomeCase{"NotSent", false, true, std::nullopt, std::nullopt, 0, "",
                    "not sent: the unit is offline", false},
        OutcomeCase{"SwitchAcknowledged", true, true, kAnswered, 0, 0, "", "acknowledged", true},
        OutcomeCase{"RegisterWriteAcknowledged", true, true, kAnswered, 1, 0, "", "acknowledged",
                    true},
        OutcomeCase{"DeviceSawAMismatch", true, true, kAnsweredOtherwise, 3, 0, "",
                    "the unit answered 220, not 225", false},
        OutcomeCase{"DeviceJudgesEvenWhenTheWordsMatch", true, true, kAnswered, 3, 0, "",
                    "the unit answered 1, not 1", false},
        OutcomeCase{"NotReadBackButEchoed", true, false, kAnswered, std::nullopt, 0, "",
                    "acknowledged", true},
        OutcomeCase{"NotReadBackAndAnsweredOtherwise", true, false, kAnsweredOtherwise,
                    std::nullopt, 0, "", "the unit answered 220, not 225", false},
        OutcomeCase{"NotTakenByTheDeviceButEchoed", true, true, kAnswered, -1, 0, "",
                    "acknowledged", true},
        OutcomeCase{"RefusedByTheUnit", true, true, WriteMet{Outcome::Refused, -1, -1}, -1, 0, "",
                    "refused by the device", false},
        OutcomeCase{"Unanswered", true, true, WriteMet{Outcome::Failed, -1, -1}, -1, 0, "",
                    "no acknowledgement within 0.5 s", false},
        OutcomeCase{"NoWriteWhereOneWasDue", true, true, std::nullopt, -1, 0, "",
                    "refused by the device", false},
        OutcomeCase{"NothingToWrite", true, false, std::nullopt, std::nullopt, 0,
                    std::string("\x03\x00\x00\x00", 4), "done: result 0, out 03000000", true},
        OutcomeCase{"NothingToWriteAndFailed", true, false, std::nullopt, std::nullopt, -1, "",
                    "done: result -1", false},
        OutcomeCase{"LongOutCut", true, false, std::nullopt, std::nullopt, 0, std::string(40, '\0'),
                    "done: result 0, out " + std::string(64, '0') + "... (40 bytes)", true}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

}  // namespace
