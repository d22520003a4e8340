// The control socket's answers for a controller of two units, without
// lines: which unit a request is for, and what a unit without a snapshot or
// a command that finds no line gets.

#include "controller/control/control_service.h"

#include <gtest/gtest.h>

#include <string>

#include "controller/input_text.h"

namespace controller {
namespace {

// One request and the single member of its reply that is compared, besides "ok".
struct ReplyCase {
  const char* name;
  const char* request;
  bool ok;
  const char* member;  // of the reply
  const char* value;   // that member's text, or its size for a list
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class TwoUnits : public testing::TestWithParam<ReplyCase> {};

TEST_P(TwoUnits, AnswersForTheUnitAsked) {
  CommandRouter no_lines;
  const StatusBoard board({1, 2}, LocalTime(), true);
  ControlService service(no_lines, board);
  Json::Value reply;
  std::string reason;
  ASSERT_TRUE(parse_json(service.Reply(GetParam().request), reply, reason)) << reason;
  EXPECT_EQ(reply["ok"].asBool(), GetParam().ok);
  const Json::Value& member = reply[GetParam().member];
  EXPECT_EQ(member.isArray() ? std::to_string(member.size()) : member.asString(), GetParam().value)
      << reply.toStyledString();
}

// "humidity 9" names no unit, yet the reply is about its range: the command is checked before the
// unit is chosen. A command without a line gets "ok" true, because "ok" speaks of the request, and
// "outcome" tells what became of the command.
INSTANTIATE_TEST_SUITE_P(
    Requests, TwoUnits,
    testing::Values(
        ReplyCase{"CommandNeedsItsUnit", R"({"request":"command","command":"off"})", false, "error",
                  "the controller has several units: name one (\"unit\", or --unit N with "
                  "kivrel-host ctl)"},
        ReplyCase{"UnknownUnit", R"({"request":"values","unit":3})", false, "error",
                  "no unit with device id 3"},
        ReplyCase{"NoSnapshotYet", R"({"request":"snapshot","unit":2})", false, "error",
                  "unit 2 has no snapshot yet"},
        ReplyCase{"BadCommandBeforeAnyUnit", R"({"request":"command","command":"humidity 9"})",
                  false, "error", "humidity: 9 is outside 10 to 95 %RH"},
        ReplyCase{"CommandWithoutLine", R"({"request":"command","command":"on","unit":2})", true,
                  "outcome", "not sent: no unit with data id 2"},
        ReplyCase{"StatusOfEveryUnit", R"({"request":"status"})", true, "units", "2"},
        ReplyCase{"AlarmsOfOneUnit", R"({"request":"alarms","unit":1})", true, "units", "1"},
        ReplyCase{"IdRepeated", R"({"request":"status","id":"x7"})", true, "id", "x7"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(ControlStatus, SaysWhileTheHistoryIsNotBeingWritten) {
  CommandRouter no_lines;
  StatusBoard board({1}, LocalTime(), false);
  ControlService service(no_lines, board);
  const auto history_state = [&service] {
    Json::Value reply;
    std::string reason;
    EXPECT_TRUE(parse_json(service.Reply(R"({"request":"status"})"), reply, reason)) << reason;
    return reply["units"][0]["history_not_written"];
  };
  EXPECT_TRUE(history_state().isNull());
  board.SetHistoryState("database or disk is full");
  EXPECT_EQ(history_state().asString(), "database or disk is full");
  board.SetHistoryState("");
  EXPECT_TRUE(history_state().isNull());
}

}  // namespace
}  // namespace controller
