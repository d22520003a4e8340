#include "host/runtime/tracing_services.h"

#include <initializer_list>

namespace host {

namespace {

// Copies the values, so the record does not depend on the caller's buffer. A count of zero or less
// gives an empty list and does not read words.
Json::Value words_of(const unsigned short* words, int count) {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < count; ++i) list.append(Json::UInt(words[i]));
  return list;
}

}  // namespace

// Starting from an array value makes an empty argument list appear as [] and not as null.
Json::Value args_of(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const auto& value : values) args.append(value);
  return args;
}

// Writes the high half of each byte first, so bytes 0x0a 0xff become "0aff". A length of zero
// gives an empty string without reading data. Reading through unsigned char keeps the digit index
// between 0 and 15.
std::string hex(const void* data, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text(2 * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

Json::Value call_record(const char* name, Json::Value args) {
  Json::Value call(Json::objectValue);
  call["call"] = name;
  call["args"] = std::move(args);
  return call;
}

// inner is held by reference and has to outlive this object. The sink must hold a callable,
// because record invokes it without checking.
TracingServices::TracingServices(Services& inner, Sink sink)
    : inner_(inner), sink_(std::move(sink)) {}

void TracingServices::record(const char* name, Json::Value args) {
  sink_(call_record(name, std::move(args)));
}

void TracingServices::record(const char* name, Json::Value args, Json::Value result) {
  Json::Value call = call_record(name, std::move(args));
  call["result"] = std::move(result);
  sink_(call);
}

boost::posix_time::ptime TracingServices::LocalTime() { return inner_.LocalTime(); }

// The recorded name is that of the SPModbus method that leads here, not of this one; the other
// Modbus calls follow the same pattern. The device itself is not part of the record.
void TracingServices::ReadBits(SPModbus& device, int address, int count) {
  record("modbus_read_bits", args_of({address, count}));
  inner_.ReadBits(device, address, count);
}

void TracingServices::ReadRegisters(SPModbus& device, int address, int count) {
  record("modbus_read_registers", args_of({address, count}));
  inner_.ReadRegisters(device, address, count);
}

void TracingServices::WriteRegister(SPModbus& device, int address, int value) {
  record("modbus_write_register", args_of({address, value}));
  inner_.WriteRegister(device, address, value);
}

void TracingServices::WriteRegisters(SPModbus& device, int address, int count,
                                     const unsigned short* words) {
  record("modbus_write_registers", args_of({address, count, words_of(words, count)}));
  inner_.WriteRegisters(device, address, count, words);
}

void TracingServices::OpenPort(VelkSPDevice& device) {
  record("OpenPort", Json::Value(Json::arrayValue));
  inner_.OpenPort(device);
}

void TracingServices::Reset(VelkSPDevice& device) {
  record("Reset", Json::Value(Json::arrayValue));
  inner_.Reset(device);
}

void TracingServices::SendSP(VelkVDevice& device, int code, const unsigned char* data,
                             unsigned int length, bool urgent) {
  record("SendSP", args_of({code, hex(data, length), length, urgent}));
  inner_.SendSP(device, code, data, length, urgent);
}

void TracingServices::SaveDeviceHistory(VelkVDevice& device, const unsigned char* data,
                                        unsigned int length) {
  record("SaveDeviceHistory", args_of({hex(data, length), length}));
  inner_.SaveDeviceHistory(device, data, length);
}

void TracingServices::CheckThreshold(VelkVDevice& device, const std::string& alarm_id,
                                     const std::string& name, float value, int count) {
  record("CheckThreshold", args_of({alarm_id, name, value, count}));
  inner_.CheckThreshold(device, alarm_id, name, value, count);
}

void TracingServices::CheckThresholdBool(VelkVDevice& device, int level, const std::string& id,
                                         const std::string& alarm_id, const std::string& name,
                                         const std::string& text, bool state, unsigned short seq) {
  record("CheckThresholdBool", args_of({level, id, alarm_id, name, text, state, Json::UInt(seq)}));
  inner_.CheckThresholdBool(device, level, id, alarm_id, name, text, state, seq);
}

void TracingServices::CheckAOReport(VelkVDevice& device, const std::string& alarm_id, float value) {
  record("CheckAOReport", args_of({alarm_id, value}));
  inner_.CheckAOReport(device, alarm_id, value);
}

bool TracingServices::DoBatchCheckThreshold(VelkVDevice& device,
                                            const std::vector<rule_value>& values) {
  const bool result = inner_.DoBatchCheckThreshold(device, values);
  // Only the number of values is recorded, not their contents.
  record("DoBatchCheckThreshold", args_of({Json::UInt64(values.size())}), result);
  return result;
}

int TracingServices::DeviceIoControl(VelkVDevice& device, int code, const void* in, int in_len,
                                     void* out, int out_len, int& out_used) {
  const std::string payload =
      in != nullptr && in_len > 0 ? hex(in, static_cast<std::size_t>(in_len)) : "";
  const int result = inner_.DeviceIoControl(device, code, in, in_len, out, out_len, out_used);
  record("VelkVDevice::DeviceIoControl", args_of({code, payload, in_len, out_len}), result);
  return result;
}

int TracingServices::InitSetting(SPModbus& device, const Json::Value& config) {
  const int result = inner_.InitSetting(device, config);
  // Holds a full copy of the configuration. Calls the inner services make through this tracer
  // during setup appear ahead of this record.
  record("SPModbus::InitSetting", args_of({config}), result);
  return result;
}

}  // namespace host
