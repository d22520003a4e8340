#pragma once
// What the threshold engines decide for one snapshot value at a time, the
// texts they write, and the text forms of the values they pass on.

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/velk_device.h"

namespace device::engine {

namespace text {
inline constexpr std::string_view kDataName = "dataName:";
inline constexpr std::string_view kAlarmId = " alarmId:";
inline constexpr std::string_view kAlarmComp = " alarmComp:";
inline constexpr std::string_view kLevel = " level:";
inline constexpr std::string_view kRealValue = " realvalue:";
inline constexpr std::string_view kVersus = " vs ";
inline constexpr std::string_view kCurrentValue = "当前值";
inline constexpr std::string_view kAboveLimit = "高于阈值:";
inline constexpr std::string_view kBelowLimit = "低于阈值:";
inline constexpr std::string_view kUpper = "upper";
inline constexpr std::string_view kLower = "lower";
inline constexpr std::string_view kEqual = "equal";
inline constexpr std::string_view kNotEqual = "notequal";
inline constexpr char kKeySeparator = '_';
inline constexpr char kValueSeparator = ',';
}  // namespace text

// Analog engine. The analog checks of an alarm id run under its derived id:
// the alarm id with some of its digits replaced.
struct IdDigit {
  std::size_t position;
  char digit;
};
inline constexpr IdDigit kDerivedIdDigits[] = {{3, '6'}, {8, '1'}};
inline constexpr std::size_t kDerivedIdMinLength = kDerivedIdDigits[1].position + 1;
static_assert(kDerivedIdDigits[0].position < kDerivedIdDigits[1].position);

bool has_derived_id(const std::string& alarm_id);
// Only for an alarm id that has_derived_id accepts.
std::string derived_alarm_id(const std::string& alarm_id);
void log_short_alarm_id(const std::string& key, const std::string& alarm_id);

// Numbers and booleans (1 or 0); not null (a signal the snapshot lacks),
// text (a sensor marker), arrays or objects.
bool reads_as_float(const Json::Value& member);

// Analog report. Seconds since 1970-01-01 00:00:00 of the host's local time,
// counted as if it were UTC.
std::uint32_t epoch_seconds(boost::posix_time::ptime local_time);
// The two change tests in single precision, the period test in double.
bool analog_report_due(const VelkVDevice::BAOSetting& setting, float value, std::uint32_t now);

// Comparison engine. A rule key names the snapshot key before its first "_";
// a rule value holds the alarm id and the comparison word, split at its
// first "," (a value without one gives its whole text to both).
struct ComparisonRule {
  std::string_view snapshot_key;
  std::string_view alarm_id;
  std::string_view word;
};
ComparisonRule comparison_rule(std::string_view key, std::string_view value);
// The texts of one comparison, their storage kept from rule to rule.
struct ComparisonTexts {
  std::string alarm_id;
  std::string member;
  std::string alarm_text;
  const std::string no_signal_name;
};
void log_comparison(const ComparisonRule& rule, int level, const std::string& member_text,
                    float threshold);
// The condition the word names, by the JSON library's ordering of values;
// none for a word that names no comparison. A real member is compared in the
// threshold's single precision, so that a value equals the threshold it was
// set to.
std::optional<bool> compare_by_word(std::string_view word, const Json::Value& member,
                                    float threshold);

// Four-level engine: whether a level is active after the value v, with
// hysteresis between its limit and its recover limit.
bool next_active(bool active, float v, float limit, float recover_limit, bool upper);

std::string float_text(float value);

// The text of the last value given, formatted again only when the value
// differs from the one before (the same bits).
class FloatText {
 public:
  const std::string& Of(float value);

 private:
  std::uint32_t bits_ = 0;
  bool formatted_ = false;
  std::string text_;
};

// The texts of one level of a four-level table, kept from cycle to cycle.
struct LevelTexts {
  FloatText v;
  FloatText limit;
  std::string description;
};

// The description of an active level, written over the old one.
void describe_level(std::string& description, const std::string& v_text,
                    const std::string& limit_text, bool upper);

}  // namespace device::engine
