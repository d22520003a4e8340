#pragma once
// The threshold engines of the rule modes, run by RoundDone with the snapshot
// locked. Included by device/uni_data_device.h.

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "device/json_text.h"
#include "device/threshold_rules.h"

// Mode 1: each analog signal of the rule file is checked against its host
// threshold and offered for an analog report, under its derived id. A
// signal the snapshot lacks, or holds as text, is skipped.
template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RunAnalogEngine() {
  for (const auto& [key, rule] : ai_map_) {
    const auto& [alarm_id, name] = rule;
    if (!device::engine::has_derived_id(alarm_id)) {
      device::engine::log_short_alarm_id(key, alarm_id);
      continue;
    }
    const Json::Value& member = json_data_[key];
    if (!device::engine::reads_as_float(member)) continue;
    const float value = member.asFloat();
    const std::string derived_id = device::engine::derived_alarm_id(alarm_id);
    this->CheckThreshold(derived_id, name, value, 1);
    CheckAOReport(derived_id, alarm_id, value);
  }
}

// Mode 3: each rule compares one snapshot member with the host threshold of
// its alarm id; rules of level 0 are only logged.
template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RunComparisonEngine() {
  for (const auto& [key, value] : alarm_id_map_) {
    const device::engine::ComparisonRule rule = device::engine::comparison_rule(key, value);
    const std::string& alarm_id = comparison_texts_.alarm_id.assign(rule.alarm_id);
    const Json::Value& member = *json_data_.demand(
        rule.snapshot_key.data(), rule.snapshot_key.data() + rule.snapshot_key.size());
    const int level = this->level_map_[alarm_id];
    const float threshold = this->value_map_[alarm_id];
    std::string& member_text = comparison_texts_.member;
    device::json::write_plain(member_text, member);
    device::engine::log_comparison(rule, level, member_text, threshold);
    if (level == 0) continue;

    const std::optional<bool> condition =
        device::engine::compare_by_word(rule.word, member, threshold);
    if (!condition) continue;
    const auto text = alarm_text_map_.find(alarm_id);
    const auto signal_name = signal_name_map_.find(alarm_id);
    std::string& alarm_text = comparison_texts_.alarm_text;
    alarm_text.clear();
    if (text != alarm_text_map_.end()) alarm_text = text->second;
    alarm_text += member_text;
    this->CheckThresholdBool(level, alarm_id, alarm_id,
                             signal_name == signal_name_map_.end()
                                 ? comparison_texts_.no_signal_name
                                 : signal_name->second,
                             alarm_text, *condition, 1);
  }
}

// The derived id's record serves an alarm id that has none of its own: it is
// copied once, and the alarm id keeps its own record from then on.
template <class Data, class Link, int DataCode>
bool UniDataDevice<Data, Link, DataCode>::CheckAOReport(const std::string& derived_id,
                                                        const std::string& alarm_id, float value) {
  auto record = this->ao_setting_map_.find(alarm_id);
  if (record == this->ao_setting_map_.end()) {
    const auto derived = this->ao_setting_map_.find(derived_id);
    if (derived == this->ao_setting_map_.end()) return false;
    record = this->ao_setting_map_.emplace(alarm_id, derived->second).first;
  }
  VelkVDevice::BAOSetting& setting = record->second;
  const std::uint32_t now = device::engine::epoch_seconds(this->LocalTime());
  if (!device::engine::analog_report_due(setting, value, now)) return false;
  setting.last_value = value;
  setting.last_time = now;
  this->VelkVDevice::CheckAOReport(alarm_id, value);
  return true;
}

// Mode 5, one level table: each signal's level turns active at its limit and
// inactive again at its recover limit; signals the snapshot lacks or holds
// as no number are skipped and keep their state.
template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::CheckSignalThresholdMap(device::LevelTable& table,
                                                                  bool upper) {
  const Json::Value& snapshot = json_data_;
  std::vector<device::engine::LevelTexts>& texts = LevelTextsOf(table);
  std::size_t entry = 0;
  for (auto& [name, level] : table) {
    device::engine::LevelTexts& kept = texts[entry++];
    const Json::Value* member = snapshot.find(name.data(), name.data() + name.size());
    if (member == nullptr || !member->isNumeric()) continue;
    auto& [alarm_id, limit, recover_limit, active, alarm_level] = level;
    const float v = member->asFloat();
    active = device::engine::next_active(active, v, limit, recover_limit, upper);
    const std::string& v_text = kept.v.Of(v);
    if (active)
      device::engine::describe_level(kept.description, v_text, kept.limit.Of(limit), upper);
    else
      kept.description.clear();
    this->CheckThresholdBool(alarm_level, name, alarm_id, v_text, kept.description, active, 1);
  }
}

// The kept texts of a table, one per entry in key order; they are only a
// cache, so a table changed since leaves them right, if slower once.
template <class Data, class Link, int DataCode>
std::vector<device::engine::LevelTexts>& UniDataDevice<Data, Link, DataCode>::LevelTextsOf(
    const device::LevelTable& table) {
  const device::LevelTable* const tables[] = {&up_threshold_map_, &up2_threshold_map_,
                                              &low_threshold_map_, &low2_threshold_map_};
  std::size_t slot = 0;
  while (slot < std::size(tables) && tables[slot] != &table) ++slot;
  std::vector<device::engine::LevelTexts>& texts = level_texts_[slot];
  if (texts.size() != table.size()) texts.resize(table.size());
  return texts;
}
