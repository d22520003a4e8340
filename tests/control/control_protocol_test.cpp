// Requests on the control socket: what each line asks for, and the refusals,
// which keep the request's id so that a client can match them.

#include "controller/control/control_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "controller/input_text.h"

namespace controller {
namespace {

// The members after the line are what the parser must read from it; a query expects no command
// text.
struct Accepted {
  const char* label;
  const char* line;
  RequestKind kind;
  // Signed and wider than the ids tried, so that -1 can stand for an absent unit while 4294967295
  // still fits.
  long long unit;  // -1: none given
  const char* command;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of its type. Without it a failure would show the struct's raw bytes.
void PrintTo(const Accepted& c, std::ostream* out) { *out << c.label; }

class RequestAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(RequestAccepted, SaysWhatItAsksFor) {
  const Accepted& c = GetParam();
  const ParsedRequest parsed = parse_control_request(c.line);
  // The lines below dereference the request, so a refusal has to end the test here, with the
  // parser's reason shown.
  ASSERT_TRUE(parsed.request) << parsed.error;
  EXPECT_EQ(parsed.request->kind, c.kind);
  // Unit 0 is a real id and must not be taken for a missing one: the Values case gives 0, the
  // Status case -1.
  EXPECT_EQ(parsed.request->unit ? static_cast<long long>(*parsed.request->unit) : -1, c.unit);
  EXPECT_EQ(parsed.request->command, c.command);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestAccepted,
    testing::Values(
        Accepted{"Command", R"({"request":"command","command":"off","unit":3})",
                 RequestKind::Command, 3, "off"},
        Accepted{"CommandWithoutUnit", R"({"request":"command","command":"supply-temp 22.5"})",
                 RequestKind::Command, -1, "supply-temp 22.5"},
        Accepted{"Status", R"({"request":"status"})", RequestKind::Status, -1, ""},
        Accepted{"Alarms", R"( {"request": "alarms", "id": "a"} )", RequestKind::Alarms, -1, ""},
        Accepted{"Values", R"({"request":"values","unit":0})", RequestKind::Values, 0, ""},
        Accepted{"Snapshot", R"({"request":"snapshot","unit":4294967295})", RequestKind::Snapshot,
                 4294967295, ""}),
    [](const testing::TestParamInfo<Accepted>& info) { return info.param.label; });

struct Refused {
  const char* label;
  // A std::string, because some cases build their line at run time.
  std::string line;
  const char* says;
  const char* id;  // the id the reply repeats, as JSON
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.label; }

class RequestRefused : public testing::TestWithParam<Refused> {};

TEST_P(RequestRefused, SaysWhyAndKeepsTheId) {
  const ParsedRequest parsed = parse_control_request(GetParam().line);
  EXPECT_FALSE(parsed.request);
  // Looks for a part of the message, so the wording around it may change.
  EXPECT_NE(parsed.error.find(GetParam().says), std::string::npos) << parsed.error;
  Json::Value id;
  std::string reason;
  // Parsing the expected id lets the comparison be between JSON values: the number 7 differs from
  // the text "7", and [1] is repeated as a list.
  ASSERT_TRUE(parse_json(GetParam().id, id, reason));
  EXPECT_EQ(parsed.id, id);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestRefused,
    testing::Values(
        Refused{"Empty", "", "not JSON", "null"},
        Refused{"Garbage", "\x01\xff garbage", "not JSON", "null"},
        Refused{"CutShort", R"({"request":"sta)", "not JSON", "null"},
        Refused{"TooDeep", std::string(5000, '['), "not JSON", "null"},
        Refused{"NotAnObject", R"(["status"])", "not a JSON object", "null"},
        Refused{"NoRequest", R"({"id":7})", "no \"request\"", "7"},
        Refused{"UnknownRequest", R"({"request":"reboot","id":[1]})", "unknown request \"reboot\"",
                "[1]"},
        Refused{"UnknownMember", R"({"request":"status","unti":1})", "unknown member \"unti\"",
                "null"},
        Refused{"UnitNotAnId", R"({"request":"values","unit":-1,"id":"x"})", "not a device id",
                "\"x\""},
        Refused{"UnitAText", R"({"request":"values","unit":"1"})", "not a device id", "null"},
        Refused{"UnitFraction", R"({"request":"values","unit":1.5})", "not a device id", "null"},
        Refused{"CommandMissing", R"({"request":"command"})", "no \"command\"", "null"},
        Refused{"CommandNotText", R"({"request":"command","command":["off"]})", "no \"command\"",
                "null"},
        Refused{"CommandOnAQuery", R"({"request":"status","command":"off"})",
                "belongs to a command request only", "null"},
        Refused{"Oversized", std::string(kMaxRequestBytes + 1, ' '),
                "request longer than 65536 bytes", "null"}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.label; });

TEST(ControlProtocol, ARequestLineReadsBackAsTheSameRequest) {
  ControlRequest request;
  request.kind = RequestKind::Command;
  request.unit = 12;
  // Quotes, a non-ASCII letter and a newline all need care on the way: a raw newline inside the
  // command would end the request early on the socket.
  request.command = "raw 320 text:\"é\"\n";
  const ParsedRequest parsed = parse_control_request(request_line(request));
  ASSERT_TRUE(parsed.request) << parsed.error;
  EXPECT_EQ(parsed.request->kind, RequestKind::Command);
  EXPECT_EQ(parsed.request->unit, 12u);
  EXPECT_EQ(parsed.request->command, request.command);
}

TEST(ControlProtocol, RepliesAreOneLineWithTheirIdAndUtf8Kept) {
  EXPECT_EQ(error_reply("no such unit", Json::Value(7)),
            R"({"error":"no such unit","id":7,"ok":false})");
  Json::Value reply;
  reply["outcome"] = "已确认";
  EXPECT_EQ(ok_reply(reply, Json::Value()), R"({"ok":true,"outcome":"已确认"})");
}

}  // namespace
}  // namespace controller
