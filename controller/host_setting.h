#pragma once
// The host tables a device reads (level_map_, value_map_, ao_setting_map_),
// filled from the "hostSetting" member of its configuration before the
// device is initialised.

#include <json/value.h>

#include "host/velk_device.h"

namespace controller {

// Throws StartupError for a "hostSetting" of the wrong shape.
void apply_host_setting(VelkVDevice& device, const Json::Value& config);

}  // namespace controller
