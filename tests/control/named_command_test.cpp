// Commands by name: the code and the payload bytes the device is handed, and
// the refusals, which name what is wrong before anything is sent.

#include "controller/control/named_command.h"

#include <gtest/gtest.h>

#include <string>

namespace controller {
namespace {

// Gives command lines to parse_named_command and checks both results: a command with its code,
// payload and writes flag, or no command and an error. Two tables hold the cases, each row
// becoming a test named by its label; single tests then cover the kept text, the limit on values
// and the help. The parser is called directly, so no device takes part. hex_of turns each payload
// byte into two lowercase digits, which lets binary payloads, zero bytes included, be compared and
// printed as text.
std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned matters: 0xae held in a signed char would be negative, and so would the index from
  // the shift. As unsigned it gives 10 and 14, hence "ae".
  for (const unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

// The label does more than name the test: its first letters also decide which writes flag is
// expected.
struct Accepted {
  const char* label;
  const char* text;
  int code;
  const char* payload;  // the bytes, as text for JSON payloads, else in hex
  bool json;
};

// GoogleTest finds this overload through the namespace of the type; without it a failing case
// would be printed as the raw bytes of the struct.
void PrintTo(const Accepted& c, std::ostream* out) { *out << c.label; }

class NamedCommandAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(NamedCommandAccepted, GivesTheCodeAndPayload) {
  const Accepted& c = GetParam();
  const ParsedCommand parsed = parse_named_command(c.text);
  // Must end the test on a refusal, because the lines below dereference the command.
  ASSERT_TRUE(parsed.command) << parsed.error;
  EXPECT_EQ(parsed.command->code, c.code);
  // JSON payloads are compared as text, not parsed, so member order, spacing and the quotes around
  // the set point all count.
  EXPECT_EQ(c.json ? parsed.command->payload : hex_of(parsed.command->payload), c.payload);
  // rfind from position 0 matches only at the start of the label. A new case must therefore have a
  // label starting with "Raw" exactly when it uses raw, even where its bytes equal those of a
  // write, as RawWords and WriteOne do.
  EXPECT_EQ(parsed.command->writes, std::string(c.label).rfind("Raw", 0) != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NamedCommandAccepted,
    testing::Values(Accepted{"On", "on", 100, "", false}, Accepted{"Off", "off", 102, "", false},
                    Accepted{"OffWithBlanksAround", "  off \n", 102, "", false},
                    Accepted{"SupplyTemp", "supply-temp 22.5", 310,
                             R"({"SetValue":"22.5","signal_id":"150800310010"})", true},
                    Accepted{"SupplyTempLowestEnd", "supply-temp 5", 310,
                             R"({"SetValue":"5","signal_id":"150800310010"})", true},
                    Accepted{"SupplyTempHighestEnd", "supply-temp 50", 310,
                             R"({"SetValue":"50","signal_id":"150800310010"})", true},
                    Accepted{"Humidity", "humidity 45.5", 310,
                             R"({"SetValue":"45.5","signal_id":"150800340010"})", true},
                    Accepted{"HumidityBothEnds", "humidity\t95", 310,
                             R"({"SetValue":"95","signal_id":"150800340010"})", true},
                    Accepted{"WriteOne", "write 3502 245", 206, "ae0df500", false},
                    Accepted{"WriteSeveral", "write 3503  7 8", 210, "af0d07000800", false},
                    Accepted{"RawNoPayload", "raw 801", 801, "", false},
                    Accepted{"RawWords", "raw 206 u16:3502,245", 206, "ae0df500", false},
                    Accepted{"RawHex", "raw 500 hex:0A1b", 500, "0a1b", false},
                    Accepted{"RawTextKeepsInnerBlanks", "raw 320 text:a  b", 320, "61202062",
                             false},
                    Accepted{"RawJson", R"(raw 310 json:{"signal_id": "150800310010"})", 310,
                             R"({"signal_id": "150800310010"})", true}),
    [](const testing::TestParamInfo<Accepted>& info) { return info.param.label; });

struct Refused {
  const char* label;
  const char* text;
  const char* says;  // part of the error
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.label; }

class NamedCommandRefused : public testing::TestWithParam<Refused> {};

TEST_P(NamedCommandRefused, SaysWhy) {
  const ParsedCommand parsed = parse_named_command(GetParam().text);
  EXPECT_FALSE(parsed.command);
  // Only a telling part of the error is looked for, so the rest of its wording may change without
  // breaking the case.
  EXPECT_NE(parsed.error.find(GetParam().says), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NamedCommandRefused,
    testing::Values(
        Refused{"Nothing", "  ", "no command given; the commands are on, off, supply-temp"},
        Refused{"Unknown", "reboot", "unknown command \"reboot\""},
        Refused{"NameIsCaseSensitive", "OFF", "unknown command \"OFF\""},
        Refused{"OnWithValue", "on 1", "on takes no value"},
        Refused{"SupplyTempAboveRange", "supply-temp 50.01",
                "supply-temp: 50.01 is outside 5 to 50 °C"},
        Refused{"SupplyTempBelowRange", "supply-temp 4.9", "is outside 5 to 50 °C"},
        Refused{"HumidityBelowRange", "humidity 9.99", "humidity: 9.99 is outside 10 to 95 %RH"},
        Refused{"HumidityAboveRange", "humidity 96", "is outside 10 to 95 %RH"},
        Refused{"SetPointNotANumber", "supply-temp 22.5x", "\"22.5x\" is not a number"},
        Refused{"SetPointNaN", "humidity nan", "is outside 10 to 95 %RH"},
        Refused{"SetPointMissing", "supply-temp", "takes one value, 5 to 50 °C"},
        Refused{"SetPointTwoValues", "humidity 40 50", "takes one value"},
        Refused{"WriteWithoutValue", "write 3502", "a register and at least one value"},
        Refused{"WriteBadRegister", "write 70000 1", "\"70000\" is not a register address"},
        Refused{"WriteBadValue", "write 3502 -1", "\"-1\" is not a 16-bit value"},
        Refused{"RawWithoutCode", "raw", "raw needs a code"},
        Refused{"RawBadCode", "raw x", "\"x\" is not a code"},
        Refused{"RawPayloadWithoutForm", "raw 500 0a1b", "payload needs a form"},
        Refused{"RawUnknownForm", "raw 206 words:1", "unknown payload form \"words\""},
        Refused{"RawBadJson", "raw 310 json:{", "payload is not JSON"},
        Refused{"RawOddHex", "raw 500 hex:abc", "even number of digits"},
        Refused{"RawTrailingComma", "raw 206 u16:1,", "u16 payload needs words"},
        Refused{"RawWordTooBig", "raw 206 u16:3502,70000", "\"70000\" is not a 16-bit word"}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.label; });

TEST(NamedCommand, KeepsTheTextGivenWithoutTheBlanksAround) {
  // Blanks, carriage return and newline go from the ends, while the two blanks inside stay.
  EXPECT_EQ(parse_named_command(" supply-temp  22.5 \r\n").command->text, "supply-temp  22.5");
}

TEST(NamedCommand, WriteTakesAsManyValuesAsOneRequestCarries) {
  std::string most = "write 1";
  // Modbus function 16 carries at most 123 registers, so 123 values must pass and one more must be
  // refused.
  for (int i = 0; i < 123; ++i) most += " 0";
  EXPECT_TRUE(parse_named_command(most).command);
  EXPECT_EQ(parse_named_command(most + " 0").error, "write takes at most 123 values");
}

TEST(NamedCommand, HelpListsEveryCommandWithTheSetPointRanges) {
  const std::string help = named_commands_help();
  // The leading blanks and the newline belong to the match: "  on\n" is found only where a line
  // ends after the name, not within a longer word or description.
  for (const char* shown : {"  on\n", "  off\n", "  supply-temp VALUE (5 to 50 °C)\n",
                            "  humidity VALUE (10 to 95 %RH)\n", "  write REGISTER VALUE...\n",
                            "  raw CODE [PAYLOAD]\n"})
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
}

}  // namespace
}  // namespace controller
