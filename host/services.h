#pragma once
// The one interface through which the host runtime reaches the outside world
// on behalf of a device: the Modbus line, the hand-over of data blocks,
// history, threshold and alarm checks, and the clock. The controller program
// installs real parts; tests install recorders and scripted units.
//
// Transport requests only start an exchange: the answer must reach the device
// later, through SPModbus::process_payload or SPModbus::on_error, and never
// from inside the request call.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>
#include <vector>

#include "host/velk_device.h"

namespace host {

class HOST_API Services {
 public:
  virtual ~Services() = default;

  virtual boost::posix_time::ptime LocalTime();

  virtual void ReadBits(SPModbus& device, int address, int count);
  virtual void ReadRegisters(SPModbus& device, int address, int count);
  virtual void WriteRegister(SPModbus& device, int address, int value);
  virtual void WriteRegisters(SPModbus& device, int address, int count,
                              const unsigned short* words);
  virtual void OpenPort(VelkSPDevice& device);
  virtual void Reset(VelkSPDevice& device);

  virtual void SendSP(VelkVDevice& device, int code, const unsigned char* data, unsigned int length,
                      bool urgent);
  virtual void SaveDeviceHistory(VelkVDevice& device, const unsigned char* data,
                                 unsigned int length);
  // Threshold checks the device made; their records are already in
  // rule_values_.
  virtual void CheckThreshold(VelkVDevice& device, const std::string& alarm_id,
                              const std::string& name, float value, int count);
  virtual void CheckThresholdBool(VelkVDevice& device, int level, const std::string& id,
                                  const std::string& alarm_id, const std::string& name,
                                  const std::string& text, bool state, unsigned short seq);
  virtual void CheckAOReport(VelkVDevice& device, const std::string& alarm_id, float value);
  virtual bool DoBatchCheckThreshold(VelkVDevice& device, const std::vector<rule_value>& values);
  // The host's own handling of a command code the device passed on.
  virtual int DeviceIoControl(VelkVDevice& device, int code, const void* in, int in_len, void* out,
                              int out_len, int& out_used);
  virtual int InitSetting(SPModbus& device, const Json::Value& config);
};

// What devices without services of their own use: no line, nothing stored,
// the real local time.
HOST_API Services& default_services();

}  // namespace host
