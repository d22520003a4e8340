#pragma once
// Completion of a polling cycle (or of a cached block): stamp, hand over,
// alarm points, the rule mode's engine, batch check and history.
// Included by device/uni_data_device.h.

#include <iostream>

#include "device/rule_modes.h"

template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RoundDone() {
  this->data_ready_ = true;
  this->last_update_ = this->LocalTime();
  const TTime stamp = get_ttime(this->last_update_);
  std::memcpy(reinterpret_cast<unsigned char*>(&data_) + sizeof(Data) - sizeof stamp, &stamp,
              sizeof stamp);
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
  this->ClearRuleValues();
}

// A mode with an engine rebuilds the snapshot, then runs its engine over it
// with the snapshot locked.
template <class Data, class Link, int DataCode>
void UniDataDevice<Data, Link, DataCode>::RunRuleEngine() {
  const device::Engine engine = device::rule_mode(b_mode_).engine;
  if (engine == device::Engine::None) return;
  this->GenJsonData();
  const std::lock_guard<std::mutex> lock(data_mutex_);
  switch (engine) {
    case device::Engine::Analog: RunAnalogEngine(); break;
    case device::Engine::Comparison: RunComparisonEngine(); break;
    case device::Engine::FourLevel:
      CheckSignalThresholdMap(up_threshold_map_, true);
      CheckSignalThresholdMap(up2_threshold_map_, true);
      CheckSignalThresholdMap(low_threshold_map_, false);
      CheckSignalThresholdMap(low2_threshold_map_, false);
      break;
    case device::Engine::None: break;
  }
}
