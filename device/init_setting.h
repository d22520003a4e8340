#pragma once
// The device's settings: rule mode, rule file and rule tables.
// Included by device/uni_data_device.h.

template <class Data, class Link, int DataCode>
int UniDataDevice<Data, Link, DataCode>::InitSetting(const Json::Value& config) {
  return Link::InitSetting(config);
}
