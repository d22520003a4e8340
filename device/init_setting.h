#pragma once
// The device's settings: rule mode, rule file and rule tables.
// Included by device/uni_data_device.h.

#include <string>

#include "device/configuration.h"
#include "device/rule_file.h"
#include "device/rule_modes.h"

// Errors of the rule file's library propagate; the host's own settings step
// then does not run.
template <class Data, class Link, int DataCode>
int UniDataDevice<Data, Link, DataCode>::InitSetting(const Json::Value& config) {
  const std::uint32_t id = this->device_id_;
  device::read_rule_mode(config, id, b_mode_);
  const std::string file = device::find_rule_file(id, this->device_type_, b_mode_);
  device::read_rule_file(file, b_mode_, id, {ai_map_, alarm_id_map_});
  switch (device::rule_mode(b_mode_).configuration) {
    case device::ConfigurationStep::AlarmTexts:
      device::read_alarm_texts(
          config, id, {signal_name_map_, alarm_text_map_, this->level_map_, this->value_map_});
      break;
    case device::ConfigurationStep::LevelLimits:
      device::rebuild_level_limits(config, {&up_threshold_map_, &up2_threshold_map_,
                                            &low_threshold_map_, &low2_threshold_map_});
      break;
    case device::ConfigurationStep::None: break;
  }
  return Link::InitSetting(config);
}
