// What a command from the broker becomes: a control request for the unit of
// its topic, or an error; and every result names the command and the unit.
#include "controller/mqtt/broker_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using controller::mqtt::broker_request;
using controller::mqtt::command_result;
using controller::mqtt::commanded_unit;

// Checks, with plain function calls and no broker, how a command payload becomes a control
// request, how a reply becomes a result for the broker, and which topics name a unit. Each table
// feeds one parameterised test, whose last argument turns the case's name into the test's name.
// The payload and time tests share kNow as the clock, so the age of a timestamp is a fixed number.
// One plain test follows a refused command from broker_request into error_result, to show that its
// command and id survive the refusal.
struct PayloadCase {
  const char* name;
  const char* payload;
  const char* request;  // empty: malformed
  const char* command;
};

// GoogleTest finds PrintTo by argument lookup; without it a failing case would be shown as the
// bytes of the struct.
void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

class CommandPayload : public ::testing::TestWithParam<PayloadCase> {};

// The controller's clock in every case: 2026-03-01 13:00:00 UTC.
const auto kNow = controller::mqtt::iso_time_point("2026-03-01T14:00:00+01:00").value();

TEST_P(CommandPayload, BecomesAControlRequestForTheTopicsUnit) {
  // The unit comes from this argument, not from the payload: the case whose JSON says "unit": 9
  // still expects "unit":3.
  const auto request = broker_request(3, GetParam().payload, kNow);
  EXPECT_EQ(request.request, GetParam().request);
  EXPECT_EQ(request.command, GetParam().command);
  // Exactly one of the two is filled: a request without an error, or an error without a request.
  EXPECT_EQ(request.error.empty(), request.request != "") << request.error;
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, CommandPayload,
    ::testing::Values(
        PayloadCase{"Text", "supply-temp 22.5",
                    R"({"command":"supply-temp 22.5","request":"command","unit":3})",
                    "supply-temp 22.5"},
        PayloadCase{"JsonWithId", R"( {"command": "off", "id": "a1"})",
                    R"({"command":"off","id":"a1","request":"command","unit":3})", "off"},
        PayloadCase{"JsonNamingAnotherUnitOrRequest",
                    R"({"command": "on", "unit": 9, "request": "status"})",
                    R"({"command":"on","request":"command","unit":3})", "on"},
        PayloadCase{"JsonWithoutCommand", R"({"id": 1})",
                    R"({"command":null,"id":1,"request":"command","unit":3})", ""},
        PayloadCase{"BrokenJsonIsMalformed", R"({"command": )", "", R"({"command": )"},
        PayloadCase{"JsonArrayIsMalformed", R"( {"command": "off"}])", "",
                    R"( {"command": "off"}])"},
        PayloadCase{"SentJustNow", R"({"command": "off", "time": "2026-03-01T12:59:45.5Z"})",
                    R"({"command":"off","request":"command","unit":3})", "off"},
        PayloadCase{"SentAMinuteAgo", R"({"command": "off", "time": "2026-03-01T13:59:00+01:00"})",
                    "", "off"},
        PayloadCase{"SentFromAClockAMinuteAhead",
                    R"({"command": "off", "time": "2026-03-01T08:01:00-05:00"})", "", "off"},
        PayloadCase{"ATimeWithoutOffset", R"({"command": "off", "time": "2026-03-01T13:00:00"})",
                    "", "off"},
        PayloadCase{"ATimeThatIsNoText", R"({"command": "off", "time": 1772370000})", "", "off"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResultCase {
  const char* name;
  const char* reply;
  const char* result;
};

void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class CommandResult : public ::testing::TestWithParam<ResultCase> {};

TEST(CommandTime, SaysWhyAnOldOneIsRefusedAndKeepsItsId) {
  const auto request =
      broker_request(3, R"({"command": "off", "id": 9, "time": "2026-03-01T12:00:00Z"})", kNow);
  EXPECT_EQ(request.error, "the command was sent 3600 s ago, more than 30 s: not carried out");
  EXPECT_EQ(
      controller::mqtt::error_result(request.error, 3, request.command, request.id),
      R"({"command":"off","error":"the command was sent 3600 s ago, more than 30 s: not carried out","id":9,"ok":false,"success":false,"unit":3})");
}

TEST_P(CommandResult, NamesTheCommandTheUnitAndTheSuccess) {
  // The unit and command passed here fill in what a reply lacks.
  EXPECT_EQ(command_result(GetParam().reply, 3, "off"), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CommandResult,
    ::testing::Values(
        ResultCase{
            "Error", R"({"error":"unknown command \"of\"","id":7,"ok":false})",
            R"({"command":"off","error":"unknown command \"of\"","id":7,"ok":false,"success":false,"unit":3})"},
        ResultCase{"SuccessAsItIs",
                   R"({"command":"off","ok":true,"outcome":"done","success":true,"unit":3})",
                   R"({"command":"off","ok":true,"outcome":"done","success":true,"unit":3})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TopicCase {
  const char* name;
  const char* topic;
  std::optional<unsigned> unit;
};

void PrintTo(const TopicCase& c, std::ostream* out) { *out << c.name; }

class CommandTopic : public ::testing::TestWithParam<TopicCase> {};

TEST_P(CommandTopic, NamesTheUnit) {
  EXPECT_EQ(commanded_unit("site/a", GetParam().topic), GetParam().unit);
}

// The prefix has a slash of its own, so levels count from its end: exactly one numeric level, then
// "command". The result topic must give no unit, or a published result could be read as a new
// command.
INSTANTIATE_TEST_SUITE_P(
    Topics, CommandTopic,
    ::testing::Values(TopicCase{"Unit", "site/a/12/command", 12u},
                      TopicCase{"Result", "site/a/12/command/result", std::nullopt},
                      TopicCase{"OtherPrefix", "site/b/12/command", std::nullopt},
                      TopicCase{"NotANumber", "site/a/x/command", std::nullopt},
                      TopicCase{"DeeperLevel", "site/a/1/2/command", std::nullopt},
                      TopicCase{"NoUnit", "site/a//command", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
