#pragma once

#include "host/velk_device.h"

// Makes the plug-in's one device kind, the air-conditioning unit.
class KivrelProvider : public VelkSPDeviceProvider {
 public:
  ~KivrelProvider() override {}
  VelkSPDevice* create() const override;
};
