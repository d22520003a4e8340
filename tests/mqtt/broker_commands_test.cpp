// What a command from the broker becomes: a control request for the unit of
// its topic.
#include "controller/mqtt/broker_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using controller::mqtt::commanded_unit;
using controller::mqtt::control_request;

struct PayloadCase {
  const char* name;
  const char* payload;
  const char* request;
};

void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

class CommandPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(CommandPayload, BecomesAControlRequestForTheTopicsUnit) {
  EXPECT_EQ(control_request(3, GetParam().payload), GetParam().request);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, CommandPayload,
    ::testing::Values(
        PayloadCase{"Text", "supply-temp 22.5",
                    R"({"command":"supply-temp 22.5","request":"command","unit":3})"},
        PayloadCase{"JsonWithId", R"( {"command": "off", "id": "a1"})",
                    R"({"command":"off","id":"a1","request":"command","unit":3})"},
        PayloadCase{"JsonNamingAnotherUnitOrRequest",
                    R"({"command": "on", "unit": 9, "request": "status"})",
                    R"({"command":"on","request":"command","unit":3})"},
        PayloadCase{"JsonWithoutCommand", R"({"id": 1})",
                    R"({"command":null,"id":1,"request":"command","unit":3})"},
        PayloadCase{"BrokenJsonIsText", R"({"command": )",
                    R"({"command":"{\"command\": ","request":"command","unit":3})"}),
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
