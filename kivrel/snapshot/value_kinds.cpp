#include "kivrel/snapshot/value_kinds.h"

namespace kivrel::snapshot {
namespace {

// As signed words these are -32768 and -32767, so the signed kinds test for them before
// converting; otherwise signed_tenths would publish -3276.8 as a reading.
constexpr std::uint16_t kSensorFault = 0x8000;
constexpr std::uint16_t kNoValidValue = 0x8001;

Json::Value text(const char* static_text) { return Json::Value(Json::StaticString(static_text)); }

Json::Value invalid() { return text("无效值"); }

bool is_marker(std::uint16_t raw) { return raw == kSensorFault || raw == kNoValidValue; }

Json::Value marker_text(std::uint16_t raw) {
  return text(raw == kSensorFault ? "传感器故障" : "尚无有效值");
}

double as_signed(std::uint16_t raw) { return static_cast<std::int16_t>(raw); }

bool holds(StatusTest test, std::uint16_t raw) {
  if (test.whole_zero) return raw == 0;
  // Raw 0x000A with bit 3 shifts to 1 and holds; with bit 2 it shifts to 2, whose lowest bit is 0,
  // and fails.
  return ((raw >> test.bit) & 1u) != 0;
}

}  // namespace

bool alarm_active(std::uint16_t raw) { return raw != 0; }

Json::Value alarm_text(std::uint16_t raw) { return text(alarm_active(raw) ? "告警" : "正常"); }

Json::Value two_state(const Texts& texts, std::uint16_t raw) {
  if (raw == 0) return text(texts.first);
  if (raw == 1) return text(texts.second);
  return invalid();
}

Json::Value status_test(const Texts& texts, std::uint16_t raw) {
  return text(holds(texts.test, raw) ? texts.second : texts.first);
}

Json::Value enumeration(const Texts& texts, std::uint16_t raw) {
  // A row without a list has a count of 0, so its null pointer is never indexed.
  if (raw < texts.listed_count) return text(texts.listed[raw]);
  return invalid();
}

// Raw 0xFF85 is -123 as a signed word and gives -12.3.
Json::Value signed_tenths(std::uint16_t raw) {
  if (is_marker(raw)) return marker_text(raw);
  return Json::Value(as_signed(raw) / 10.0);
}

Json::Value signed_whole(std::uint16_t raw) {
  if (is_marker(raw)) return marker_text(raw);
  return Json::Value(as_signed(raw));
}

Json::Value unsigned_count(std::uint16_t raw) { return Json::Value(static_cast<double>(raw)); }

Json::Value setting_tenths(std::uint16_t raw) {
  // The float's rounding survives the widening: raw 231 gives about 23.1000004, where a division
  // in double would give 23.1.
  const float tenths = static_cast<float>(raw) / 10.0f;
  return Json::Value(static_cast<double>(tenths));
}

Json::Value value_of_kind(const Row& row, std::uint16_t raw) {
  switch (row.kind) {
    case Kind::AlarmPoint: return alarm_text(raw);
    case Kind::TwoState: return two_state(row.texts, raw);
    case Kind::RegisterTest: return status_test(row.texts, raw);
    case Kind::Enumeration: return enumeration(row.texts, raw);
    case Kind::SignedTenths: return signed_tenths(raw);
    case Kind::SignedWhole: return signed_whole(raw);
    case Kind::UnsignedCount: return unsigned_count(raw);
    case Kind::UnsignedTenths: return setting_tenths(raw);
  }
  // Reached only if kind holds a value outside the enumeration; the result is then null.
  return Json::Value();
}

}  // namespace kivrel::snapshot
