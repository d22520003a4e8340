#pragma once
// The generic polled data device: owns the packed data block, the rule mode
// and rule tables, the JSON snapshot and its lock; reads the settings and rule
// files, completes every polling cycle and runs the threshold engine of the
// rule mode. A driver derives from one instance and supplies the polling
// steps, the snapshot and the alarm points.

#include <json/value.h>

#include <array>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "device/rule_tables.h"
#include "device/threshold_rules.h"
#include "host/velk_device.h"

template <class Data, class Link, int DataCode>
class UniDataDevice : public Link {
 public:
  using VDeviceInterface::LoadFromCache;

  UniDataDevice() { std::memset(&data_, 0, sizeof data_); }

  bool LoadFromCache(const unsigned char* block, int length) override;
  void RoundDone() override;
  int InitSetting(const Json::Value& config) override;

  // The driver's hooks, run by RoundDone (and the snapshot on demand).
  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  bool CheckAOReport(const std::string& derived_id, const std::string& alarm_id, float value);
  void CheckSignalThresholdMap(device::LevelTable& table, bool upper);

  Data data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_text_map_;
  std::map<std::string, std::string> signal_name_map_;
  std::map<std::string, std::string> alarm_id_map_;
  device::LevelTable up_threshold_map_;
  device::LevelTable up2_threshold_map_;
  device::LevelTable low_threshold_map_;
  device::LevelTable low2_threshold_map_;
  boost::posix_time::ptime update_time_;
  std::mutex data_mutex_;
  Json::Value json_data_;
  std::map<std::string, std::pair<std::string, std::string>> ai_map_;

 protected:
  // The block's first four bytes hold the device's data id.
  void StampDeviceId();
  // True once per block stored by RoundDone: the snapshot's rebuild takes it.
  bool TakeNewBlock();

 private:
  std::vector<device::engine::LevelTexts>& LevelTextsOf(const device::LevelTable& table);
  void RunRuleEngine();
  void RunAnalogEngine();
  void RunComparisonEngine();

  bool new_block_ = false;
  // The four level tables', then any other table's.
  std::array<std::vector<device::engine::LevelTexts>, 5> level_texts_;
  device::engine::ComparisonTexts comparison_texts_;
};

template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::StampDeviceId() {
  static_assert(sizeof(Data) >= sizeof this->device_id_);
  std::memcpy(&data_, &this->device_id_, sizeof this->device_id_);
}

template <class Data, class Link, int DataCode>
bool UniDataDevice<Data, Link, DataCode>::TakeNewBlock() {
  return std::exchange(new_block_, false);
}

template <class Data, class Link, int DataCode>
bool UniDataDevice<Data, Link, DataCode>::LoadFromCache(const unsigned char* block, int length) {
  if (length != static_cast<int>(sizeof(Data))) return false;
  std::memcpy(&data_, block, sizeof(Data));
  StampDeviceId();
  this->data_ready_ = true;
  this->RoundDone();
  return true;
}

#include "device/init_setting.h"
#include "device/round_done.h"
#include "device/threshold_engines.h"
