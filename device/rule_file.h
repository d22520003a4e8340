#pragma once
// A device's rule file: where it is looked for, and how its YAML or INI
// sections fill the rule tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/rule_tables.h"

namespace device {

inline constexpr std::size_t kRuleFileCandidates = 8;

// The files a rule file may be, in the order they are tried: id before type,
// the top folder before the operator's folder, YAML before INI.
std::array<std::string, kRuleFileCandidates> rule_file_candidates(std::uint32_t id,
                                                                  std::string_view type,
                                                                  std::string_view folder);

// The first candidate that exists, or empty text when none does; logs every
// test and the miss.
std::string find_rule_file(std::uint32_t id, std::string_view type, int mode);

// A rule value's two fields, split at its first ","; a value without a
// comma gives its whole text to both.
struct RuleFields {
  std::string first;
  std::string second;
};
RuleFields split_rule_value(const std::string& value);

// The tables a rule file fills.
struct RuleFileTables {
  AiTable& ai;
  TextTable& alarm_ids;
};

// Reads the named file, YAML or INI by its ending, into the tables the mode
// takes from it, then logs the AI table; an empty name reads nothing. An
// unreadable or malformed file, and in an INI file a missing section the
// mode reads, raise the YAML or property-tree library's error; entries made
// before it stay.
void read_rule_file(const std::string& name, int mode, std::uint32_t id, RuleFileTables tables);

}  // namespace device
