// The payloads: the snapshot's escapes become UTF-8 where JSON allows it,
// and the result is still the same JSON.
#include "controller/mqtt/messages.h"

#include <json/reader.h>
#include <json/value.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using controller::mqtt::append_unescaped;

struct EscapeCase {
  const char* name;
  const char* json;
  const char* written;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class Unescaping : public ::testing::TestWithParam<EscapeCase> {};

Json::Value parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

TEST_P(Unescaping, WritesUtf8AndKeepsTheValue) {
  std::string out;
  append_unescaped(GetParam().json, out);
  EXPECT_EQ(out, GetParam().written);
  EXPECT_EQ(parsed(out), parsed(GetParam().json));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, Unescaping,
    ::testing::Values(
        EscapeCase{"Ascii", R"({"a":"b c"})", R"({"a":"b c"})"},
        EscapeCase{"TwoByte", R"({"t":"\u00b0C"})", "{\"t\":\"\xc2\xb0" "C\"}"},
        EscapeCase{"ThreeByteKeyAndValue", R"({"\u6e29\u5ea6":"\u6b63\u5e38"})",
                   "{\"\xe6\xb8\xa9\xe5\xba\xa6\":\"\xe6\xad\xa3\xe5\xb8\xb8\"}"},
        EscapeCase{"SurrogatePair", R"(["\ud83d\ude00"])", "[\"\xf0\x9f\x98\x80\"]"},
        EscapeCase{"UpperCaseHex", R"(["\u00E9"])", "[\"\xc3\xa9\"]"},
        EscapeCase{"QuoteBackslashAndControlStayEscaped", R"(["\u0022\u005c\u0001\n\""])",
                   R"(["\u0022\u005c\u0001\n\""])"},
        EscapeCase{"EscapedBackslashBeforeU", R"(["\\u6e29"])", R"(["\\u6e29"])"},
        EscapeCase{"LoneSurrogateStays", R"(["\udc00x"])", R"(["\udc00x"])"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
