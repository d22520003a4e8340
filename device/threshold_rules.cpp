#include "device/threshold_rules.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/lexical_cast.hpp>
#include <cstring>
#include <iostream>

namespace device::engine {

namespace {

// Above the upper bound or below the lower one. A negative delta puts the
// lower bound above the upper one, so that every value is beyond them: a
// setting that asks for a report on every cycle.
bool beyond(float value, float upper, float lower) { return value > upper || value < lower; }

// Outside the band between two bounds, whichever of them is the lower one.
bool outside(float value, float bound_a, float bound_b) {
  return value > std::max(bound_a, bound_b) || value < std::min(bound_a, bound_b);
}

// The bounds themselves are not beyond: with a last value of 20 and a delta of 0.5, a report is
// due above 20.5 or below 19.5. A delta of 0 reports any change.
bool abs_report_due(const VelkVDevice::BAOSetting& setting, float value) {
  return beyond(value, setting.last_value + setting.abs_delta,
                setting.last_value - setting.abs_delta);
}

// A negative last value turns the relative bounds round; the value is then
// tested against the band between them.
bool pct_report_due(const VelkVDevice::BAOSetting& setting, float value) {
  const float upper = setting.last_value * (setting.pct_delta + 100.0f) / 100.0f;
  const float lower = setting.last_value * (100.0f - setting.pct_delta) / 100.0f;
  return setting.last_value < 0.0f ? outside(value, upper, lower) : beyond(value, upper, lower);
}

// In double precision, which holds every second since the epoch exactly.
bool period_report_due(const VelkVDevice::BAOSetting& setting, std::uint32_t now) {
  return static_cast<double>(now) > static_cast<double>(setting.last_time) +
                                        static_cast<double>(setting.period_minutes) * 60.0;
}

struct Comparison {
  std::string_view word;
  bool (*holds)(const Json::Value& member, const Json::Value& threshold);
};

constexpr Comparison kComparisons[] = {
    {text::kUpper, [](const Json::Value& m, const Json::Value& t) { return m > t; }},
    {text::kLower, [](const Json::Value& m, const Json::Value& t) { return m < t; }},
    {text::kEqual, [](const Json::Value& m, const Json::Value& t) { return m == t; }},
    {text::kNotEqual, [](const Json::Value& m, const Json::Value& t) { return m != t; }},
};

// The text before the first separator and the text after it; both the whole
// text when it has none.
std::pair<std::string_view, std::string_view> split_at_first(std::string_view text,
                                                             char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, text};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

bool has_derived_id(const std::string& alarm_id) { return alarm_id.size() >= kDerivedIdMinLength; }

// Positions count from 0, so "1234567890" becomes "1236567810". The indexing is unchecked, which
// is why has_derived_id must have accepted the id first.
std::string derived_alarm_id(const std::string& alarm_id) {
  std::string derived = alarm_id;
  for (const IdDigit& replaced : kDerivedIdDigits) derived[replaced.position] = replaced.digit;
  return derived;
}

void log_short_alarm_id(const std::string& key, const std::string& alarm_id) {
  std::cout << "skip AI " << key << ": alarm id " << alarm_id << " is too short\n";
}

bool reads_as_float(const Json::Value& member) { return member.isNumeric() || member.isBool(); }

std::uint32_t epoch_seconds(boost::posix_time::ptime local_time) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return static_cast<std::uint32_t>((local_time - epoch).total_seconds());
}

bool analog_report_due(const VelkVDevice::BAOSetting& setting, float value, std::uint32_t now) {
  return (setting.abs_enabled && abs_report_due(setting, value)) ||
         (setting.pct_enabled && pct_report_due(setting, value)) ||
         (setting.period_enabled && period_report_due(setting, now));
}

// Key "T1_2" with value "1001,upper" gives "T1", "1001" and "upper". The part after "_" lets
// several rules in one map name the same snapshot key.
ComparisonRule comparison_rule(std::string_view key, std::string_view value) {
  const std::string_view snapshot_key = split_at_first(key, text::kKeySeparator).first;
  const auto [alarm_id, word] = split_at_first(value, text::kValueSeparator);
  return {snapshot_key, alarm_id, word};
}

void log_comparison(const ComparisonRule& rule, int level, const std::string& member_text,
                    float threshold) {
  std::cout << text::kDataName << rule.snapshot_key << text::kAlarmId << rule.alarm_id
            << text::kAlarmComp << rule.word << text::kLevel << level << text::kRealValue
            << member_text << text::kVersus << threshold << '\n';
}

std::optional<bool> compare_by_word(std::string_view word, const Json::Value& member,
                                    float threshold) {
  const Json::Value limit(static_cast<double>(threshold));
  // A member of 0.1 held as a double differs from the threshold 0.1f widened to double; passing it
  // through float first makes the two equal.
  const Json::Value narrowed(
      member.type() == Json::realValue ? static_cast<double>(member.asFloat()) : 0.0);
  const Json::Value& compared = member.type() == Json::realValue ? narrowed : member;
  for (const Comparison& comparison : kComparisons)
    if (comparison.word == word) return comparison.holds(compared, limit);
  // Unlike false, which the engine passes on as an inactive condition, no result makes it skip the
  // rule. A value without a comma, such as "1001", ends here because its word is the alarm id.
  return std::nullopt;
}

// With an upper limit of 30 and a recover limit of 28, 30 turns the level on, 29 keeps whichever
// state it had and 28 turns it off. Lower levels mirror this.
bool next_active(bool active, float v, float limit, float recover_limit, bool upper) {
  if (active) return upper ? v > recover_limit : v < recover_limit;
  return upper ? v >= limit : v <= limit;
}

void describe_level(std::string& description, const std::string& v_text,
                    const std::string& limit_text, bool upper) {
  description = text::kCurrentValue;
  description += v_text;
  description += upper ? text::kAboveLimit : text::kBelowLimit;
  description += limit_text;
}

std::string float_text(float value) { return boost::lexical_cast<std::string>(value); }

// Comparing bits keeps 0 and -0 apart and lets a repeated NaN hit the cache. formatted_ is needed
// because bits_ starts as the bits of 0, so a first 0 would otherwise return the empty text. The
// reference returned shows the new text after a later call.
const std::string& FloatText::Of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (!formatted_ || bits != bits_) {
    text_ = float_text(value);
    bits_ = bits;
    formatted_ = true;
  }
  return text_;
}

}  // namespace device::engine
