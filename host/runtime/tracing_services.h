#pragma once
// Services that record every call a device makes into the host, as one JSON
// object each ({"call": NAME, "args": [...]}, plus "result" where the call
// returns one), and pass the call on to another set of services.

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

#include "host/services.h"

namespace host {

// Lowercase hex of a byte buffer.
std::string hex(const void* data, std::size_t length);

// The argument list of a call record.
Json::Value args_of(std::initializer_list<Json::Value> values);

Json::Value call_record(const char* name, Json::Value args);

class TracingServices : public Services {
 public:
  using Sink = std::function<void(const Json::Value&)>;

  TracingServices(Services& inner, Sink sink);

  boost::posix_time::ptime LocalTime() override;
  void ReadBits(SPModbus& device, int address, int count) override;
  void ReadRegisters(SPModbus& device, int address, int count) override;
  void WriteRegister(SPModbus& device, int address, int value) override;
  void WriteRegisters(SPModbus& device, int address, int count,
                      const unsigned short* words) override;
  void OpenPort(VelkSPDevice& device) override;
  void Reset(VelkSPDevice& device) override;
  void SendSP(VelkVDevice& device, int code, const unsigned char* data, unsigned int length,
              bool urgent) override;
  void SaveDeviceHistory(VelkVDevice& device, const unsigned char* data,
                         unsigned int length) override;
  void CheckThreshold(VelkVDevice& device, const std::string& alarm_id, const std::string& name,
                      float value, int count) override;
  void CheckThresholdBool(VelkVDevice& device, int level, const std::string& id,
                          const std::string& alarm_id, const std::string& name,
                          const std::string& text, bool state, unsigned short seq) override;
  void CheckAOReport(VelkVDevice& device, const std::string& alarm_id, float value) override;
  bool DoBatchCheckThreshold(VelkVDevice& device, const std::vector<rule_value>& values) override;
  int DeviceIoControl(VelkVDevice& device, int code, const void* in, int in_len, void* out,
                      int out_len, int& out_used) override;
  int InitSetting(SPModbus& device, const Json::Value& config) override;

 private:
  void record(const char* name, Json::Value args);
  void record(const char* name, Json::Value args, Json::Value result);

  Services& inner_;
  Sink sink_;
};

}  // namespace host
