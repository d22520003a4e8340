#include "kivrel/snapshot/value_kinds.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdint>
#include <string>

namespace kivrel::snapshot {
namespace {

struct TextCase {
  std::uint16_t raw;
  const char* text;
};

struct NumberCase {
  std::uint16_t raw;
  double number;
};

// The type is checked first because asString also turns numbers into text, which would hide a
// value of the wrong type. The raw value is printed to identify the failing entry.
void ExpectText(const Json::Value& value, const char* text, std::uint16_t raw) {
  ASSERT_EQ(value.type(), Json::stringValue) << "raw " << raw;
  EXPECT_EQ(value.asString(), text) << "raw " << raw;
}

// asDouble accepts integers too, so the type check is what insists on a real. The comparison is
// exact, which lets it tell single from double precision.
void ExpectNumber(const Json::Value& value, double number, std::uint16_t raw) {
  ASSERT_EQ(value.type(), Json::realValue) << "raw " << raw;
  EXPECT_EQ(value.asDouble(), number) << "raw " << raw;
}

TEST(AlarmKind, ZeroIsNormalAndAnyOtherValueIsAnAlarm) {
  const TextCase cases[] = {{0, "正常"},      {1, "告警"},      {2, "告警"},     {7, "告警"},
                            {0x0100, "告警"}, {0x8000, "告警"}, {0xFFFF, "告警"}};
  for (const TextCase& c : cases) {
    ExpectText(alarm_text(c.raw), c.text, c.raw);
    EXPECT_EQ(alarm_active(c.raw), c.raw != 0) << "raw " << c.raw;
  }
}

TEST(TwoStateKind, ZeroAndOneHaveTheirTextsAndOtherValuesAreInvalid) {
  const Texts texts = two("关机", "开机");
  const TextCase cases[] = {
      {0, "关机"}, {1, "开机"}, {2, "无效值"}, {0x0100, "无效值"}, {0xFFFF, "无效值"}};
  for (const TextCase& c : cases) ExpectText(two_state(texts, c.raw), c.text, c.raw);
}

TEST(StatusTestKind, WholeRegisterTestHoldsOnlyForZero) {
  const Texts texts = when(whole_register_zero, "否", "是");
  const TextCase cases[] = {{0, "是"}, {1, "否"}, {0x0400, "否"}, {0x8000, "否"}, {0xFFFF, "否"}};
  for (const TextCase& c : cases) ExpectText(status_test(texts, c.raw), c.text, c.raw);
}

TEST(StatusTestKind, BitTestLooksAtItsOwnBitOnly) {
  struct Case {
    std::uint8_t bit;
    std::uint16_t raw;
    bool holds;
  };
  const Case cases[] = {{0, 0x0001, true},
                        {0, 0x0003, true},
                        {0, 0xFFFE, false},
                        // clang-format off
                        {1, 0x0003, true},  {1, 0x0001, false}, {5, 0x0020, true},
                        {9, 0x0200, true},  {9, 0xFDFF, false}, {9, 0x0400, false},
                        // clang-format on
                        {0, 0x0000, false}};
  for (const Case& c : cases) {
    const Texts texts = when(bit_set(c.bit), "无停机故障", "有停机故障");
    ExpectText(status_test(texts, c.raw), c.holds ? "有停机故障" : "无停机故障", c.raw);
  }
}

TEST(EnumerationKind, ListedValuesHaveTheirTextsAndOthersAreInvalid) {
  static const char* const kListed[] = {"分闸", "合闸", "脱扣"};
  const Texts texts = listed(kListed);
  const TextCase cases[] = {{0, "分闸"},   {1, "合闸"},        {2, "脱扣"},
                            {3, "无效值"}, {0x8000, "无效值"}, {0xFFFF, "无效值"}};
  for (const TextCase& c : cases) ExpectText(enumeration(texts, c.raw), c.text, c.raw);
}

TEST(SignedTenthsKind, MarkersBecomeTextsAndOtherValuesSignedTenths) {
  ExpectText(signed_tenths(0x8000), "传感器故障", 0x8000);
  ExpectText(signed_tenths(0x8001), "尚无有效值", 0x8001);
  const NumberCase cases[] = {{0x8002, -3276.6}, {0x7FFF, 3276.7}, {0xFFFF, -0.1}, {0, 0.0},
                              {0xFF06, -25.0},   {153, 15.3},      {0xFFEC, -2.0}, {1, 0.1}};
  for (const NumberCase& c : cases) ExpectNumber(signed_tenths(c.raw), c.number, c.raw);
}

TEST(SignedWholeKind, MarkersBecomeTextsAndOtherValuesSignedWholeUnits) {
  ExpectText(signed_whole(0x8000), "传感器故障", 0x8000);
  ExpectText(signed_whole(0x8001), "尚无有效值", 0x8001);
  const NumberCase cases[] = {{0xFF38, -200.0},  {230, 230.0},       {0, 0.0},
                              {0x7FFF, 32767.0}, {0x8002, -32766.0}, {0xFFFF, -1.0}};
  for (const NumberCase& c : cases) ExpectNumber(signed_whole(c.raw), c.number, c.raw);
}

TEST(UnsignedCountKind, IsTheUnsignedValueWithoutMarkers) {
  const NumberCase cases[] = {
      {0, 0.0}, {30, 30.0}, {0x8000, 32768.0}, {0x8001, 32769.0}, {65535, 65535.0}};
  for (const NumberCase& c : cases) ExpectNumber(unsigned_count(c.raw), c.number, c.raw);
}

TEST(SettingTenthsKind, DividesInSinglePrecisionThenWidens) {
  const NumberCase cases[] = {{231, 23.100000381469727},
                              {250, 25.0},
                              // clang-format off
                              {1, 0.10000000149011612},  {245, 24.5},
                              {0x8000, 3276.800048828125}, {0x8001, 3276.89990234375},
                              // clang-format on
                              {65535, 6553.5},
                              {0, 0.0}};
  for (const NumberCase& c : cases) ExpectNumber(setting_tenths(c.raw), c.number, c.raw);
}

// The ".0" comes from the real type; an integer value would be written as "30". The line feed is
// added by the writer.
TEST(NumberKinds, WholeNumbersAreWrittenAsReals) {
  Json::FastWriter writer;
  EXPECT_EQ(writer.write(unsigned_count(30)), "30.0\n");
  EXPECT_EQ(writer.write(signed_whole(0xFF38)), "-200.0\n");
  EXPECT_EQ(writer.write(setting_tenths(250)), "25.0\n");
  EXPECT_EQ(writer.write(signed_tenths(0)), "0.0\n");
  EXPECT_EQ(writer.write(setting_tenths(231)), "23.100000381469727\n");
}

TEST(ValueOfKind, UsesTheConversionOfTheRowsKind) {
  static const char* const kListed[] = {"分闸"};
  const link::Point any = link::reg(8003);
  struct Case {
    Row row;
    std::uint16_t raw;
    Json::Value expected;
  };
  const Case cases[] = {
      // clang-format off
      {{"a", any, Kind::AlarmPoint}, 2, Json::Value("告警")},
      {{"b", any, Kind::TwoState, two("关机", "开机")}, 1, Json::Value("开机")},
      {{"c", any, Kind::RegisterTest, when(bit_set(1), "无停机故障", "有停机故障")}, 2, Json::Value("有停机故障")},
      {{"d", any, Kind::Enumeration, listed(kListed)}, 0, Json::Value("分闸")},
      {{"e", any, Kind::SignedTenths}, 0xFFFF, Json::Value(-0.1)},
      {{"f", any, Kind::SignedWhole}, 0xFFFF, Json::Value(-1.0)},
      {{"g", any, Kind::UnsignedCount}, 0xFFFF, Json::Value(65535.0)},
      {{"h", any, Kind::UnsignedTenths}, 231, Json::Value(23.100000381469727)},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(value_of_kind(c.row, c.raw), c.expected) << c.row.key;
}

}  // namespace
}  // namespace kivrel::snapshot
