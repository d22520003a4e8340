#include "host/services.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace host {

// Resolution is whole seconds, in the machine's local time zone.
boost::posix_time::ptime Services::LocalTime() {
  return boost::posix_time::second_clock::local_time();
}

void Services::ReadBits(SPModbus&, int, int) {}
void Services::ReadRegisters(SPModbus&, int, int) {}
void Services::WriteRegister(SPModbus&, int, int) {}
void Services::WriteRegisters(SPModbus&, int, int, const unsigned short*) {}
void Services::OpenPort(VelkSPDevice&) {}
void Services::Reset(VelkSPDevice&) {}
void Services::SendSP(VelkVDevice&, int, const unsigned char*, unsigned int, bool) {}
void Services::SaveDeviceHistory(VelkVDevice&, const unsigned char*, unsigned int) {}
void Services::CheckThreshold(VelkVDevice&, const std::string&, const std::string&, float, int) {}
void Services::CheckThresholdBool(VelkVDevice&, int, const std::string&, const std::string&,
                                  const std::string&, const std::string&, bool, unsigned short) {}
void Services::CheckAOReport(VelkVDevice&, const std::string&, float) {}

bool Services::DoBatchCheckThreshold(VelkVDevice&, const std::vector<rule_value>&) { return false; }

int Services::DeviceIoControl(VelkVDevice&, int, const void*, int, void*, int, int&) { return 0; }

// Zero is what Init and InitV take as success.
int Services::InitSetting(SPModbus&, const Json::Value&) { return 0; }

// One instance shared by all devices without services, built on the first call.
Services& default_services() {
  static Services services;
  return services;
}

}  // namespace host
