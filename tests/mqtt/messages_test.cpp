// The payloads: the snapshot's escapes become UTF-8 where JSON allows it,
// and the result is still the same JSON.
#include "controller/mqtt/messages.h"

#include "controller/local_time.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "tests/snapshot/golden.h"

namespace {

using controller::mqtt::append_unescaped;
namespace pt = boost::posix_time;

// Checks payload text in three table-driven groups: undoing JSON escapes, building a state either
// from a parsed document or from its text, and writing local times with their offset. The first
// two groups read JSON back through one shared parser helper, and each group sends its table
// through a single test body. The time group changes TZ for the whole process while a case runs
// and puts it back afterwards, so nothing else in the process should depend on the zone meanwhile.
struct EscapeCase {
  const char* name;
  const char* json;
  const char* written;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case's name instead
// of the struct's raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class Unescaping : public ::testing::TestWithParam<EscapeCase> {};

// A parse failure is recorded but doesn't stop the test, and the caller still gets whatever value
// was left. Passing both ends of the text lets it hold zero bytes.
Json::Value parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

// The bytes and the parsed values are both compared, so an expected text that no longer means the
// same JSON fails as well.
TEST_P(Unescaping, WritesUtf8AndKeepsTheValue) {
  std::string out;
  append_unescaped(GetParam().json, out);
  EXPECT_EQ(out, GetParam().written);
  EXPECT_EQ(parsed(out), parsed(GetParam().json));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, Unescaping,
    ::testing::Values(EscapeCase{"Ascii", R"({"a":"b c"})", R"({"a":"b c"})"},
                      EscapeCase{"TwoByte", R"({"t":"\u00b0C"})",
                                 "{\"t\":\"\xc2\xb0"
                                 "C\"}"},
                      EscapeCase{"ThreeByteKeyAndValue", R"({"\u6e29\u5ea6":"\u6b63\u5e38"})",
                                 "{\"\xe6\xb8\xa9\xe5\xba\xa6\":\"\xe6\xad\xa3\xe5\xb8\xb8\"}"},
                      EscapeCase{"SurrogatePair", R"(["\ud83d\ude00"])", "[\"\xf0\x9f\x98\x80\"]"},
                      EscapeCase{"UpperCaseHex", R"(["\u00E9"])", "[\"\xc3\xa9\"]"},
                      EscapeCase{"QuoteBackslashAndControlStayEscaped",
                                 R"(["\u0022\u005c\u0001\n\""])", R"(["\u0022\u005c\u0001\n\""])"},
                      EscapeCase{"EscapedBackslashBeforeU", R"(["\\u6e29"])", R"(["\\u6e29"])"},
                      EscapeCase{"LoneSurrogateStays", R"(["\udc00x"])", R"(["\udc00x"])"}),
    [](const auto& info) { return std::string(info.param.name); });

// A state written from the device's document is byte for byte the one
// written from its snapshot text (the library's compact text, as the
// device's tests hold it to) by undoing the escapes.
struct DocumentCase {
  const char* name;
  // A function instead of a value, so that the document is built, and any golden file read, when
  // the test runs and not while the cases are registered.
  Json::Value (*document)();
};

void PrintTo(const DocumentCase& c, std::ostream* out) { *out << c.name; }

class StateFromDocument : public ::testing::TestWithParam<DocumentCase> {};

Json::Value golden(const char* name) {
  return parsed(test_golden::compact_text(test_golden::file_text(name)));
}

Json::Value one(const std::string& name, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[name] = value;
  return object;
}

TEST_P(StateFromDocument, IsTheStateOfTheUnescapedText) {
  const Json::Value document = GetParam().document();
  const std::string text = Json::FastWriter().write(document);
  controller::CycleCompleted from_text;
  from_text.cycle = 7;
  from_text.time = pt::ptime(boost::gregorian::date(2026, 5, 4), pt::hours(3));
  from_text.snapshot = text;
  controller::CycleCompleted from_document = from_text;
  from_document.snapshot = {};
  from_document.document = &document;
  EXPECT_EQ(controller::mqtt::state_payload(from_document),
            controller::mqtt::state_payload(from_text));
}

INSTANTIATE_TEST_SUITE_P(
    Documents, StateFromDocument,
    ::testing::Values(
        DocumentCase{"GoldenPlausible", [] { return golden("plausible"); }},
        DocumentCase{"GoldenRandom", [] { return golden("random"); }},
        DocumentCase{"GoldenZero", [] { return golden("zero"); }},
        DocumentCase{"Empty", [] { return Json::Value(Json::objectValue); }},
        DocumentCase{"QuotesAndBackslashes",
                     [] { return one("\"a\\", Json::Value("say \"\\u6e29\" \\\\ \\")); }},
        DocumentCase{"ControlCharacters",
                     [] { return one("\t", Json::Value("\x01\x1f\b\f\n\r\t\x7f end")); }},
        DocumentCase{"TwoThreeAndFourBytes",
                     [] {
                       return one("\xe6\xb8\xa9\xe5\xba\xa6",
                                  Json::Value("\xc2\xb0"
                                              "C \xf0\x9f\x98\x80 \xe2\x80\xa8"));
                     }},
        DocumentCase{"LongTextOfWideCharacters",
                     [] {
                       std::string wide;
                       for (int i = 0; i < 300; ++i)
                         wide += i % 7 == 0   ? "\xf0\x9f\x98\x80"
                                 : i % 5 == 0 ? "\""
                                              : "\xe6\xb8\xa9";
                       return one(wide, Json::Value(wide));
                     }},
        DocumentCase{"NestedAndPlainValues",
                     [] {
                       Json::Value inner = one("\xe5\xba\xa6", Json::Value(21.5));
                       inner["n"] = Json::Value();
                       inner["b"] = true;
                       inner["i"] = -3;
                       inner["u"] = Json::UInt64(1) << 63;
                       return one("outer", inner);
                     }},
        DocumentCase{"AnArrayTheLibraryWrites",
                     [] {
                       Json::Value list(Json::arrayValue);
                       list.append("\xe6\xb8\xa9");
                       list.append("\x01");
                       return one("\xe5\xba\xa6", list);
                     }},
        DocumentCase{"ANumberNotFinite",
                     [] { return one("\xe5\xba\xa6", Json::Value(std::nan(""))); }},
        DocumentCase{"TextNotUtf8",
                     [] { return one("\xe5\xba\xa6", Json::Value("\xff\xe6\xb8")); }},
        DocumentCase{"TextWithAZeroByte",
                     [] { return one("\xe5\xba\xa6", Json::Value(std::string("a\0b", 3))); }},
        DocumentCase{"NotAnObject", [] { return Json::Value("\xe6\xb8\xa9"); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ZoneCase {
  const char* name;
  // A POSIX zone string, where the sign counts westward: "KVL-5:30" is five and a half hours ahead
  // of UTC.
  const char* tz;
};

void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.name; }

class TimeText : public ::testing::TestWithParam<ZoneCase> {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", GetParam().tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", saved_.c_str(), 1);
    tzset();
  }

 private:
  std::string saved_;
};

// The ISO form, to the millisecond, with the offset that mktime finds for the
// local time.
std::string reference_text(const pt::ptime& time) {
  std::tm fields = pt::to_tm(time);
  fields.tm_isdst = -1;
  std::mktime(&fields);
  const long minutes = fields.tm_gmtoff / 60;
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", minutes < 0 ? '-' : '+',
                std::labs(minutes) / 60, std::labs(minutes) % 60);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03lld",
                static_cast<long long>(time.time_of_day().total_milliseconds() % 1000));
  return pt::to_iso_extended_string(time).substr(0, 19) + millis + offset;
}

TEST_P(TimeText, IsTheIsoFormWithTheOffsetThroughAYear) {
  // Every ten minutes, some with fractions of a second, over the changes to
  // and from summer time and the hours they skip or repeat.
  pt::ptime time(boost::gregorian::date(2026, 1, 1));
  // 52704 steps cover 366 days, so the run goes one day past the end of 2026.
  for (int step = 0; step < 6 * 24 * 366; ++step, time += pt::minutes(10)) {
    // Two steps in three carry a fraction: step 1000 adds 37000 microseconds, which shows as
    // ".037".
    const pt::ptime shown = step % 3 == 0 ? time : time + pt::microseconds(step * 37 % 1000000);
    const std::string text = controller::iso_time_text(shown);
    // Stops at the first mismatch, as one wrong offset would otherwise be reported for thousands
    // of steps.
    ASSERT_EQ(text, reference_text(shown)) << "at step " << step;
  }
  // A default ptime is not_a_date_time, which has to give empty text.
  EXPECT_EQ(controller::iso_time_text(pt::ptime()), "");
}

// The last zone moves by half an hour only, from +10:30 to +11:00, and its summer time runs across
// the turn of the year.
INSTANTIATE_TEST_SUITE_P(
    Zones, TimeText,
    ::testing::Values(ZoneCase{"Utc", "UTC0"}, ZoneCase{"HalfHourAhead", "KVL-5:30"},
                      ZoneCase{"SummerTimeAhead", "CET-1CEST,M3.5.0,M10.5.0/3"},
                      ZoneCase{"SummerTimeBehind", "EST5EDT,M3.2.0,M11.1.0"},
                      ZoneCase{"HalfHourSummerTime", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
