#pragma once
// The rule modes: for each value of b_mode_, the operator folder of its rule
// file, what it takes from the rule file and from the configuration, the
// engine of its rounds, under which ids its alarm points are reported and the
// form of a switch command's payload. Every decision that depends on the
// mode reads its row here.

#include <cstdint>
#include <string_view>

#include "device/setting_texts.h"
#include "device/table_checks.h"

namespace device {

// What a mode takes from the rule file's ALARM section.
enum class AlarmSection : std::uint8_t {
  Unused,
  AlarmIds,     // the alarm id before the first "," of each value
  WholeValues,  // each value whole: alarm id and comparison word
};

// What a mode takes from the configuration besides the mode itself.
enum class ConfigurationStep : std::uint8_t {
  None,
  AlarmTexts,   // a signal name and an alarm text per alarm id
  LevelLimits,  // the four-level limits of each signal
};

// The threshold engine run over the rebuilt snapshot at the end of a round.
enum class Engine : std::uint8_t { None, Analog, Comparison, FourLevel };

// Under which ids the driver reports its alarm points.
enum class AlarmPointIds : std::uint8_t {
  RuleFile,  // each point under the id the ALARM section gives it
  None,      // not reported
  Fixed,     // the driver's reduced list under its one fixed id
};

// The payload of a switch command by signal identifier.
enum class SwitchPayload : std::uint8_t { BareIdentifier, JsonObject };

struct RuleMode {
  int mode;  // the value of b_mode_
  std::string_view folder;
  bool reads_ai_section;
  AlarmSection alarm_section;
  ConfigurationStep configuration;
  Engine engine;
  AlarmPointIds alarm_points;
  SwitchPayload switch_payload;
};

namespace rule_mode_row {
namespace folder = setting_text::rule_file;
using AS = AlarmSection;
using CS = ConfigurationStep;
using E = Engine;
using AP = AlarmPointIds;
using SP = SwitchPayload;

inline constexpr RuleMode kListed[] = {
    // clang-format off
    {1, folder::kUnicom, true, AS::AlarmIds, CS::None, E::Analog, AP::RuleFile, SP::BareIdentifier},
    {2, folder::kTelecom, false, AS::Unused, CS::None, E::None, AP::None, SP::JsonObject},
    {3, folder::kMobile, false, AS::WholeValues, CS::AlarmTexts, E::Comparison, AP::None, SP::JsonObject},
    {5, folder::kUnicom, false, AS::Unused, CS::LevelLimits, E::FourLevel, AP::Fixed, SP::JsonObject},
    // clang-format on
};
// Every value of b_mode_ not listed; its mode field is not read.
inline constexpr RuleMode kOther = {0,        folder::kUnicom, false,     AS::Unused,
                                    CS::None, E::None,         AP::Fixed, SP::JsonObject};

static_assert(keys_distinct(kListed, [](const RuleMode& row) { return row.mode; }));
}  // namespace rule_mode_row

// The row of a value of b_mode_.
constexpr const RuleMode& rule_mode(int mode) {
  for (const RuleMode& row : rule_mode_row::kListed)
    if (row.mode == mode) return row;
  return rule_mode_row::kOther;
}

}  // namespace device
