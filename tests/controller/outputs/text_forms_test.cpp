// The forms in which the outputs write numbers and times: numbers in their
// shortest form, a single-precision value as the shortest text that reads
// back to it; times in ISO 8601 with milliseconds and offset for programs,
// in one readable form for people.

#include <gtest/gtest.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "controller/json_line.h"
#include "controller/local_time.h"
#include "controller/shortest_number.h"

namespace controller {
namespace {

// Pins down the exact text the outputs produce for numbers, JSON and times, mostly as tables of a
// value and its expected text. Numbers are also read back with strtof and strtod to show that
// nothing was lost in shortening. The time tests depend on the process's time zone, which a Zone
// object sets and puts back at the end of its scope.
struct NumberCase {
  const char* name;
  double value;
  const char* text;
};

TEST(ShortestText, WritesEachNumberAtThePrecisionItHas) {
  // The value field is a double, so 24.3f arrives widened as 24.299999237060547. It still has to
  // give "24.3", the shortest text that reads back to the same float. The double 24.3 equals no
  // float and is shortened as a double, which happens to give the same text.
  const NumberCase cases[] = {
      {"a set point in single precision", 24.3f, "24.3"},
      {"an analog report in single precision", 23.6f, "23.6"},
      {"a large reading in single precision", 1908.9f, "1908.9"},
      {"a tenth in single precision", 0.1f, "0.1"},
      {"a negative reading", -5.2f, "-5.2"},
      {"a whole number", 250.0, "250"},
      {"zero", 0.0, "0"},
      {"a duration in double precision", 0.0012044530000000001, "0.001204453"},
      {"a tenth in double precision", 0.1, "0.1"},
      {"a double no single holds", 24.3, "24.3"},
      {"a small number", 1e-7, "1e-07"},
      {"a double beyond any single", 1e300, "1e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_text(c.value), c.text) << c.name;
}

TEST(ShortestText, ReadsBackToTheSameNumber) {
  // Covers each tenth from -50.0 to 2000.0. It asserts so that the first mismatch ends the loop
  // instead of printing thousands.
  for (int tenths = -500; tenths <= 20000; ++tenths) {
    const float single = static_cast<float>(tenths) / 10.0f;
    ASSERT_EQ(std::strtof(shortest_text(single).c_str(), nullptr), single) << tenths;
  }
  for (const double value : {M_PI, 1.0 / 3, 0.0012044530000000001, 123456.789e-12})
    EXPECT_EQ(std::strtod(shortest_text(value).c_str(), nullptr), value) << value;
}

TEST(JsonLine, WritesNumbersShortAndKeepsTheirKind) {
  Json::Value document(Json::objectValue);
  document["set_point"] = static_cast<double>(24.3f);
  document["whole_real"] = 18.0;
  document["count"] = Json::Int64(-3);
  // The largest unsigned 64-bit value; a detour through double would round it up to
  // 18446744073709551616.
  document["big"] = Json::UInt64(18446744073709551615u);
  // JSON has no infinity, so null is expected in its place.
  document["not_finite"] = std::numeric_limits<double>::infinity();
  document["text"] = "回风 \"a\"\\\n\x01";
  document["list"] = Json::Value(Json::arrayValue);
  document["list"].append(true);
  document["list"].append(Json::Value());
  // Members come out sorted by name because Json::Value keeps them so, not in the order set above.
  // 18.0 keeps its ".0" so that a reader still sees a real number, while the integer -3 has none.
  // Chinese text stays as UTF-8, and the control character is escaped.
  EXPECT_EQ(json_line(document),
            "{\"big\":18446744073709551615,\"count\":-3,\"list\":[true,null],\"not_finite\":null,"
            "\"set_point\":24.3,\"text\":\"回风 \\\"a\\\"\\\\\\n\\u0001\",\"whole_real\":18.0}");
  EXPECT_EQ(json_line(Json::Value(Json::arrayValue)), "[]");
  EXPECT_EQ(json_line(Json::Value(Json::objectValue)), "{}");
}

TEST(JsonDocument, PutsEachMemberOnALineOfItsOwn) {
  Json::Value unit(Json::objectValue);
  unit["device_id"] = 7;
  unit["alarms"] = Json::Value(Json::arrayValue);
  Json::Value document(Json::arrayValue);
  document.append(unit);
  EXPECT_EQ(json_document(document), "[\n  {\n    \"alarms\": [],\n    \"device_id\": 7\n  }\n]");
}

// Unlike json_line, which shortens the same value to 24.3, this form writes the widened double
// with 17 significant digits.
TEST(LibraryJsonLine, KeepsTheDevicesSeventeenDigits) {
  EXPECT_EQ(library_json_line(Json::Value(static_cast<double>(24.3f))), "24.299999237060547");
}

// The process's time zone for the life of the object.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

struct TimeCase {
  const char* name;
  const char* zone;
  const char* local;
  const char* iso;
};

TEST(IsoTimeText, GivesMillisecondsAndTheOffsetTheZoneHasThen) {
  // POSIX zone strings count the offset westwards, so "CET-1" is one hour ahead of UTC and gives
  // +01:00, and "KVL-5:30" gives +05:30. Microseconds are cut, not rounded: .999999 becomes .999
  // and the second does not carry over.
  const TimeCase cases[] = {
      // clang-format off
      {"UTC", "UTC0", "2026-12-21 20:44:03.042", "2026-12-21T20:44:03.042+00:00"},
      {"whole milliseconds only", "UTC0", "2026-12-21 20:44:03.999999", "2026-12-21T20:44:03.999+00:00"},
      {"winter time", "CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-05 08:07:09", "2026-01-05T08:07:09.000+01:00"},
      {"summer time", "CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-05 08:07:09", "2026-07-05T08:07:09.000+02:00"},
      {"behind UTC", "EST5EDT,M3.2.0,M11.1.0", "2026-01-05 23:59:59.5", "2026-01-05T23:59:59.500-05:00"},
      {"half an hour", "KVL-5:30", "2026-01-05 00:00:00", "2026-01-05T00:00:00.000+05:30"},
      // clang-format on
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original zone.
    const Zone zone(c.zone);
    EXPECT_EQ(iso_time_text(boost::posix_time::time_from_string(c.local)), c.iso) << c.name;
  }
  // A default ptime is not a date; it gives an empty text here and "-" in the readable form.
  EXPECT_EQ(iso_time_text(boost::posix_time::ptime()), "");
}

TEST(ReadableTimeText, ShowsTheLocalTimeToTheSecondWithTwoDigits) {
  EXPECT_EQ(readable_time_text(boost::posix_time::time_from_string("2026-12-21 20:44:03.042")),
            "2026-12-21 20:44:03");
  EXPECT_EQ(readable_time_text(boost::posix_time::time_from_string("2024-03-05 08:07:09")),
            "2024-03-05 08:07:09");
  EXPECT_EQ(readable_time_text(boost::posix_time::ptime()), "-");
}

TEST(LocalTimeText, IsTheSameFormAsForALocalTime) {
  const Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto now =
      std::chrono::system_clock::from_time_t(1790000000) + std::chrono::milliseconds(42);
  const std::time_t seconds = 1790000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto as_local =
      boost::posix_time::ptime_from_tm(local) + boost::posix_time::milliseconds(42);
  EXPECT_EQ(local_time_text(now), iso_time_text(as_local));
}

}  // namespace
}  // namespace controller
