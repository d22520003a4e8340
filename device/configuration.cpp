/*
 * Turns a JSON configuration object into a rule mode, alarm texts and limit tables that the caller
 * owns. The readers reach members through present_member and member_text, so an absent, null or
 * wrongly typed member ends in a skipped entry and not in an exception from the JSON library.
 * InitSetting runs read_rule_mode first, because the mode it leaves behind decides which of the
 * other two readers runs, if either. Both walk the same threshold section, but alarm texts are
 * added to what the tables hold, while the limit tables are emptied first.
 */
#include "device/configuration.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "device/setting_texts.h"

namespace device {
namespace {

namespace log = setting_text::log;
namespace field = setting_text::config;
using setting_text::log_line;

// The pieces of a mode-3 alarm text, in order, and the line that tells one
// is missing.
struct AlarmTextPiece {
  std::string_view field;
  std::string_view missing;
};
constexpr std::array<AlarmTextPiece, 3> kAlarmTextPieces = {{
    {field::kNMAlarmId, log::kNMAlarmIdMissing},
    {field::kId, log::kIdMissing},
    {field::kSignalNumber, log::kSignalNumberMissing},
}};

// The fields of one mode-5 level and the suffix of its alarm id, in the
// order of LevelTables.
struct LevelFields {
  std::string_view value;
  std::string_view recover;
  std::string_view level;
  std::string_view suffix;
};
constexpr std::array<LevelFields, 4> kLevels = {{
    {field::kUpValue, field::kUpRecover, field::kUpLevel, field::kUpSuffix},
    {field::kUp2Value, field::kUp2Recover, field::kUp2Level, field::kUp2Suffix},
    {field::kLowValue, field::kLowRecover, field::kLowLevel, field::kLowSuffix},
    {field::kLow2Value, field::kLow2Recover, field::kLow2Level, field::kLow2Suffix},
}};
// enter_levels pairs kLevels[i] with tables[i] by index alone; this checks the count, but the
// order of the two lists has to be kept by hand.
static_assert(kLevels.size() == std::tuple_size_v<LevelTables>);

// The member of an object that is present and not null.
const Json::Value* present_member(const Json::Value& object, std::string_view name) {
  // JsonCpp's find fails on a value that is neither an object nor null, so callers may pass a text
  // or an array and get a null pointer back.
  if (!object.isObject()) return nullptr;
  const Json::Value* member = object.find(name.data(), name.data() + name.size());
  return member != nullptr && !member->isNull() ? member : nullptr;
}

// A member's text form: a text as it is, a number or boolean as the JSON
// library writes it; none for an absent or null member, an array or object.
std::optional<std::string> member_text(const Json::Value& object, std::string_view name) {
  const Json::Value* member = present_member(object, name);
  if (member == nullptr || member->isArray() || member->isObject()) return std::nullopt;
  return member->asString();
}

// An empty text counts as absent here, while a number 0 becomes the text "0" and counts as
// present.
std::optional<std::string> nonempty_member_text(const Json::Value& object, std::string_view name) {
  std::optional<std::string> text = member_text(object, name);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The end mark is appended for all three pieces, also for a missing one. A piece that is an array
// or object adds no text and logs no missing line, since it is present but has no text form.
void read_alarm_text_member(const Json::Value& member, const std::string& alarm_id,
                            std::uint32_t id, AlarmTextTables tables) {
  if (std::optional<std::string> name = member_text(member, field::kSignalName))
    tables.signal_names[alarm_id] = std::move(*name);
  std::string text;
  for (const AlarmTextPiece& piece : kAlarmTextPieces) {
    if (present_member(member, piece.field) == nullptr)
      log_line(id, piece.missing);
    else if (std::optional<std::string> value = member_text(member, piece.field))
      text += *value;
    text += field::kAlarmTextPieceEnd;
  }
  // Indexing levels and values enters a 0 for an alarm id they do not hold yet. The line has to
  // come before the move below, which empties text.
  log_line(log::kMobile, alarm_id, log::kMobileText, text, log::kMobileLevel,
           tables.levels[alarm_id], log::kMobileValue, tables.values[alarm_id]);
  tables.alarm_texts[alarm_id] = std::move(text);
}

void enter_levels(const Json::Value& member, const LevelTables& tables) {
  const std::optional<std::string> id = nonempty_member_text(member, field::kId);
  const std::optional<std::string> signal = nonempty_member_text(member, field::kSignalName);
  if (!id || !signal) return;
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    const LevelFields& level = kLevels[i];
    const auto value = nonempty_member_text(member, level.value);
    const auto recover = nonempty_member_text(member, level.recover);
    const auto alarm_level = nonempty_member_text(member, level.level);
    // Only the incomplete level is skipped: a member with a first upper value but no first upper
    // recover can still enter its other three levels.
    if (!value || !recover || !alarm_level) continue;
    (*tables[i])[*signal] = LevelLimit{*id + std::string(level.suffix), decimal_float(*value),
                                       decimal_float(*recover), false, decimal_int(*alarm_level)};
  }
}

}  // namespace

// Only an absent, null, array or object member keeps the old mode. A text without a leading number
// sets it to 0, and both 3 and "3" give 3.
void read_rule_mode(const Json::Value& config, std::uint32_t id, int& mode) {
  const Json::Value* app_setting = present_member(config, field::kAppSetting);
  if (app_setting == nullptr) return;
  const std::optional<std::string> text = member_text(*app_setting, field::kRuleMode);
  if (!text) return;
  mode = decimal_int(*text);
  log_line(log::kMode, id, log::kModeValue, mode);
}

void read_alarm_texts(const Json::Value& config, std::uint32_t id, AlarmTextTables tables) {
  log_line(log::kHere1);
  const Json::Value* settings = present_member(config, field::kThresholdSetting);
  if (settings == nullptr) return;
  log_line(log::kHere2);
  // Only the members of an object have names, and the name serves as the alarm id.
  if (!settings->isObject()) return;
  for (auto member = settings->begin(); member != settings->end(); ++member) {
    const std::string alarm_id = member.name();
    log_line(log::kHereMember, alarm_id);
    if (member->isObject()) read_alarm_text_member(*member, alarm_id, id, tables);
  }
}

// Clearing comes before the early return, so a configuration without threshold settings leaves all
// four tables empty instead of keeping the previous limits. The table pointers must not be null.
void rebuild_level_limits(const Json::Value& config, const LevelTables& tables) {
  for (LevelTable* table : tables) table->clear();
  const Json::Value* settings = present_member(config, field::kThresholdSetting);
  if (settings == nullptr || !settings->isObject()) return;
  // Member names play no part here: the table key is the signal name inside the member, so a later
  // member with the same signal replaces the earlier one's level.
  for (const Json::Value& member : *settings) enter_levels(member, tables);
}

int decimal_int(const std::string& text) {
  // strtol itself stops at the ends of long, and the clamp then narrows to int: "3000000000" gives
  // 2147483647, "12abc" gives 12.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// strtof follows the C locale's decimal point and returns an infinity for a number too large for
// float.
float decimal_float(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

}  // namespace device
