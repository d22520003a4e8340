/*
 * Gives the driver its device type and line settings, and stamps the device id before the base
 * class handles the configuration.
 */
#include "kivrel/kivrel.h"

#include <cstring>

// Supplies the instantiation that the extern template declaration in kivrel.h promises to every
// file including it.
template class UniDataDevice<Kivrel_Data_t, SPModbus, kKivrelDataCode>;

Kivrel::Kivrel() {
  ctrl_result_ = -1;
  ctrl_value_ = -1;
  device_type_ = "kivrel";
  baud_rate_ = 9600;
  link_option_ = true;
}

Kivrel::~Kivrel() = default;

int Kivrel::InitSetting(const Json::Value& config) {
  StampDeviceId();
  return UniDataDevice::InitSetting(config);
}
