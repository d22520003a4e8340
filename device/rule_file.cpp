/*
 * Picks the first existing file among eight candidate names and loads its sections into tables
 * that the caller owns. The mode acts twice through rule_mode: its folder goes into the candidate
 * names, and its flags decide which sections are read. The ending of the name selects the YAML or
 * the INI reader, and both build their entries with the same helpers. Nothing here clears the
 * tables, so keys from an earlier load stay unless the new file sets them again.
 */
#include "device/rule_file.h"

#include <yaml-cpp/yaml.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "device/rule_modes.h"
#include "device/setting_texts.h"

namespace device {
namespace {

namespace log = setting_text::log;
namespace text = setting_text::rule_file;
using setting_text::log_line;

// The error_code overload reports a failed lookup as false instead of throwing, so the search
// moves on to the next candidate. A folder of that name also counts as existing.
bool file_exists(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists(name, error);
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void enter_ai(AiTable& table, const std::string& key, const std::string& value) {
  RuleFields fields = split_rule_value(value);
  table[key] = {std::move(fields.first), std::move(fields.second)};
}

// The ALARM entry a mode that takes the section makes of a value.
std::string alarm_entry(AlarmSection use, const std::string& value) {
  // For AlarmIds only the part before the first separator is kept; a value without a separator
  // comes out whole either way.
  return use == AlarmSection::AlarmIds ? split_rule_value(value).first : value;
}

// The YAML library reads a folder as a stream that fails on its first read,
// and lets that error out in place of its own, losing memory on the way.
bool is_folder(const std::string& name) {
  std::error_code error;
  return std::filesystem::is_directory(name, error);
}

// A section missing from the document is skipped here, unlike in read_ini. A key or value that is
// itself a list or map makes the conversion to text throw, and the entries made before it stay in
// the tables.
void read_yaml(const std::string& name, const RuleMode& use, RuleFileTables tables) {
  log_line(log::kBeforeLoad);
  if (is_folder(name)) throw YAML::BadFile(name);
  const YAML::Node document = YAML::LoadFile(name);
  log_line(log::kAfterLoad);
  if (use.reads_ai_section) {
    if (const YAML::Node ai = document[std::string(text::kAiSection)]) {
      for (const auto& member : ai)
        enter_ai(tables.ai, member.first.as<std::string>(), member.second.as<std::string>());
    }
  }
  log_line(log::kBeforeAlarm);
  if (use.alarm_section != AlarmSection::Unused) {
    if (const YAML::Node alarm = document[std::string(text::kAlarmSection)]) {
      for (const auto& member : alarm) {
        const std::string key = member.first.as<std::string>();
        std::string value = alarm_entry(use.alarm_section, member.second.as<std::string>());
        // The value is moved into the table, so the log line below reads it back through this
        // reference.
        const std::string& entry = tables.alarm_ids[key] = std::move(value);
        if (use.alarm_section == AlarmSection::AlarmIds)
          log_line(log::kAlarmEntry, key, log::kAlarmArrow, entry);
      }
    }
  }
  log_line(log::kAfterAlarm);
}

// get_child throws when the section is absent, so an INI file must hold each section its mode
// reads. That error and those of the parser pass through to the caller.
void read_ini(const std::string& name, const RuleMode& use, RuleFileTables tables) {
  namespace pt = boost::property_tree;
  pt::ptree file;
  pt::read_ini(name, file);
  if (use.reads_ai_section) {
    for (const auto& [key, value] : file.get_child(std::string(text::kAiSection)))
      enter_ai(tables.ai, key, value.data());
  }
  if (use.alarm_section != AlarmSection::Unused) {
    for (const auto& [key, value] : file.get_child(std::string(text::kAlarmSection)))
      tables.alarm_ids[key] = alarm_entry(use.alarm_section, value.data());
  }
}

// Logs the whole table, including entries that were there before this file was read.
void log_ai_table(std::uint32_t id, const AiTable& table) {
  log_line(log::kAiTable, id);
  for (const auto& [key, entry] : table)
    log_line(log::kAiKey, key, log::kAiAlarmId, entry.first, log::kAiName, entry.second);
}

}  // namespace

// The order is the precedence, since find_rule_file takes the first hit: the root before the
// mode's folder, the id before the type, YAML before INI. For id 7 the list starts with the root's
// 7 as YAML, then 7 as INI, then the type's two names, and the same four follow in the folder.
std::array<std::string, kRuleFileCandidates> rule_file_candidates(std::uint32_t id,
                                                                  std::string_view type,
                                                                  std::string_view folder) {
  const std::string root(text::kRoot);
  const std::array<std::string, 2> places = {
      root, root + std::string(folder) + std::string(text::kFolderEnd)};
  const std::array<std::string, 2> stems = {std::to_string(id), std::string(type)};
  constexpr std::array<std::string_view, 2> endings = {text::kYaml, text::kIni};
  // The loops below write through next without a bounds check, so the array size must equal places
  // times stems times endings.
  static_assert(2 * 2 * endings.size() == kRuleFileCandidates);

  std::array<std::string, kRuleFileCandidates> candidates;
  auto next = candidates.begin();
  for (const std::string& place : places)
    for (const std::string& stem : stems)
      for (std::string_view ending : endings) *next++ = place + stem + std::string(ending);
  return candidates;
}

std::string find_rule_file(std::uint32_t id, std::string_view type, int mode) {
  for (std::string& candidate : rule_file_candidates(id, type, rule_mode(mode).folder)) {
    log_line(log::kTestCandidate, candidate);
    // The candidates live in a temporary array that is dropped on return, so the name can be moved
    // out.
    if (file_exists(candidate)) return std::move(candidate);
  }
  log_line(log::kNotFoundId, id, log::kNotFoundType, type, log::kNotFoundEnd);
  return {};
}

// Splits at the first separator only; later ones stay in the second field. Without a separator
// both fields get the whole value, so an AI entry then has the same text as alarm id and name.
RuleFields split_rule_value(const std::string& value) {
  const std::size_t comma = value.find(text::kFieldSeparator);
  if (comma == std::string::npos) return {value, value};
  return {value.substr(0, comma), value.substr(comma + text::kFieldSeparator.size())};
}

void read_rule_file(const std::string& name, int mode, std::uint32_t id, RuleFileTables tables) {
  log_line(log::kFileName, name);
  // find_rule_file returns an empty name when it finds nothing; the tables then stay as they are
  // and the AI table is not logged.
  if (name.empty()) return;
  const RuleMode& use = rule_mode(mode);
  if (ends_with(name, text::kYaml))
    read_yaml(name, use, tables);
  else if (ends_with(name, text::kIni))
    read_ini(name, use, tables);
  // Reached for a name with neither ending too, in which case nothing was read and the table is
  // logged unchanged.
  log_ai_table(id, tables.ai);
}

}  // namespace device
