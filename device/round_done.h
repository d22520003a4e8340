#pragma once
// Completion of a polling cycle (or of a cached block): stamp, hand over,
// alarm points, the rule mode's engine, batch check and history.
// Included by device/uni_data_device.h.

#include <iostream>

template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RoundDone() {
  this->data_ready_ = true;
  this->last_update_ = this->LocalTime();
  const TTime stamp = get_ttime(this->last_update_);
  std::memcpy(reinterpret_cast<unsigned char*>(&data_) + sizeof(Data) - sizeof stamp,
              &stamp, sizeof stamp);
  new_block_ = true;
  const auto* block = reinterpret_cast<const unsigned char*>(&data_);
  this->VelkVDevice::SendSP(DataCode, block, sizeof(Data), false);
  this->Reset();
  this->seq_no_ = 1;
  this->alarm_flag_ = false;
  this->RunCheckThreshold();
  RunRuleEngine();
  std::cout << "rvSize is " << this->rule_values_.size() << '\n';
  const bool raised = this->DoBatchCheckThreshold(this->rule_values_);
  this->alarm_flag_ = this->alarm_flag_ || raised;
  this->SaveDeviceHistory(block, sizeof(Data));
  this->rule_values_.clear();
}

// Modes 1, 3 and 5 rebuild the snapshot, then run their engine over it with
// the snapshot locked; every other mode runs none.
template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RunRuleEngine() {
  switch (b_mode_) {
    case 1: {
      this->GenJsonData();
      const std::lock_guard<std::mutex> lock(data_mutex_);
      RunAnalogEngine();
      break;
    }
    case 3: {
      this->GenJsonData();
      const std::lock_guard<std::mutex> lock(data_mutex_);
      RunComparisonEngine();
      break;
    }
    case 5: {
      this->GenJsonData();
      const std::lock_guard<std::mutex> lock(data_mutex_);
      CheckSignalThresholdMap(up_threshold_map_, true);
      CheckSignalThresholdMap(up2_threshold_map_, true);
      CheckSignalThresholdMap(low_threshold_map_, false);
      CheckSignalThresholdMap(low2_threshold_map_, false);
      break;
    }
    default:
      break;
  }
}
