// The host framework's device classes: the default behaviour devices inherit,
// and the operations that reach the outside world through host::Services.

#include "host/velk_device.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "host/services.h"

TTime get_ttime(boost::posix_time::ptime time) {
  if (time.is_special()) return TTime{};
  const auto date = time.date();
  const auto clock = time.time_of_day();
  return TTime{static_cast<std::uint16_t>(date.year()),
               static_cast<std::uint8_t>(date.month().as_number()),
               static_cast<std::uint8_t>(date.day()),
               static_cast<std::uint8_t>(clock.hours()),
               static_cast<std::uint8_t>(clock.minutes()),
               static_cast<std::uint8_t>(clock.seconds())};
}

// --- VDeviceInterface -------------------------------------------------------

float VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& bytes) {
  return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<int>(bytes.size()));
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }

unsigned int VDeviceInterface::DataId() const { return device_id_; }

const std::string& VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& out_used) {
  out_used = 0;
  return -1;
}

void VDeviceInterface::RoundDone() {}

bool VDeviceInterface::UseControllerDb() { return use_controller_db_; }

VDeviceInterface::~VDeviceInterface() = default;

// --- VelkVDevice ------------------------------------------------------------

int VelkVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                 int& out_used) {
  return services().DeviceIoControl(*this, code, in, in_len, out, out_len, out_used);
}

VelkVDevice::~VelkVDevice() = default;

int VelkVDevice::Reset() { return 0; }

bool VelkVDevice::InitV(VelkVDevice* parent, unsigned int data_id, const Json::Value& config) {
  parent_ = parent;
  device_id_ = data_id;
  return InitSetting(config) == 0;
}

bool VelkVDevice::Init(std::weak_ptr<VelkController> controller, unsigned int data_id,
                       const Json::Value& config) {
  controller_ = std::move(controller);
  device_id_ = data_id;
  return InitSetting(config) == 0;
}

int VelkVDevice::InitSetting(const Json::Value&) { return 0; }

bool VelkVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

std::shared_ptr<VelkVDevice> VelkVDevice::GetChildVDevice(unsigned int) { return {}; }

std::vector<std::shared_ptr<VelkVDevice>> VelkVDevice::GetAllChildVDevices() { return {}; }

bool VelkVDevice::SendSP(int code, const unsigned char* data, unsigned int length, bool urgent) {
  services().SendSP(*this, code, data, length, urgent);
  return true;
}

bool VelkVDevice::SendDelayData(int) { return false; }

bool VelkVDevice::SendDoData(int, char) { return false; }

int VelkVDevice::ReadDi(int) { return -1; }

float VelkVDevice::ReadAi(int) { return 0.0f; }

float VelkVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0f; }

bool VelkVDevice::CheckThreshold(const std::string& alarm_id, const std::string& name,
                                 const float& value, int count) {
  rule_value& record = NextRuleValue(alarm_id, alarm_id, name, std::string());
  record.kind = rule_value::Kind::Analog;
  record.level = 0;
  record.state = false;
  record.seq = 0;
  record.value = value;
  services().CheckThreshold(*this, alarm_id, name, value, count);
  return true;
}

bool VelkVDevice::CheckThresholdBool(int level, const std::string& id, const std::string& alarm_id,
                                     const std::string& name, const std::string& text, bool state,
                                     unsigned short seq) {
  rule_value& record = NextRuleValue(id, alarm_id, name, text);
  record.kind = rule_value::Kind::Boolean;
  record.level = level;
  record.state = state;
  record.seq = seq;
  record.value = 0.0f;
  services().CheckThresholdBool(*this, level, id, alarm_id, name, text, state, seq);
  return true;
}

namespace {

// The records of a cycle live from its first threshold check to
// ClearRuleValues, and a thread runs one device's cycle at a time. So their
// storage belongs to the thread, not to each device: a device borrows the
// vector at its first check and gives it back when its records are cleared,
// and the spent records keep the storage of their texts for the records of
// the next cycle. A thread that polls many devices holds it once.
struct RecordStorage {
  std::vector<rule_value> lent;
  // The last cycle's records, the k-th taken again by the k-th check.
  std::vector<rule_value> spent;
  std::size_t next = 0;
};

thread_local RecordStorage record_storage;

// A spent record often held the same text, in a steady cycle or from a
// device with the same rules: comparing costs less than copying.
void write_text(std::string& field, const std::string& text) {
  if (field != text) field = text;
}

}  // namespace

rule_value& VelkVDevice::NextRuleValue(const std::string& id, const std::string& alarm_id,
                                       const std::string& name, const std::string& text) {
  RecordStorage& storage = record_storage;
  if (rule_values_.empty() && storage.lent.capacity() > rule_values_.capacity())
    rule_values_.swap(storage.lent);
  if (storage.next < storage.spent.size())
    rule_values_.push_back(std::move(storage.spent[storage.next]));
  else
    rule_values_.emplace_back();
  ++storage.next;
  rule_value& record = rule_values_.back();
  write_text(record.id, id);
  write_text(record.alarm_id, alarm_id);
  write_text(record.name, name);
  write_text(record.text, text);
  return record;
}

// The records go to the thread, with the storage of their texts. When the
// cycle took every spent record again, its records simply become the spent
// ones; otherwise they go into the first spent places, and the spent records
// it did not take keep their storage for a longer cycle later.
void VelkVDevice::ClearRuleValues() {
  RecordStorage& storage = record_storage;
  if (storage.next >= storage.spent.size()) {
    storage.spent.swap(rule_values_);
  } else {
    const std::size_t kept = std::min(rule_values_.size(), storage.spent.size());
    for (std::size_t k = 0; k < kept; ++k) storage.spent[k] = std::move(rule_values_[k]);
    for (std::size_t k = kept; k < rule_values_.size(); ++k)
      storage.spent.push_back(std::move(rule_values_[k]));
  }
  storage.next = 0;
  rule_values_.clear();
  if (rule_values_.capacity() > storage.lent.capacity()) storage.lent.swap(rule_values_);
  std::vector<rule_value>().swap(rule_values_);
}

bool VelkVDevice::CheckAOReport(const std::string& alarm_id, float value) {
  services().CheckAOReport(*this, alarm_id, value);
  return true;
}

bool VelkVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values) {
  return services().DoBatchCheckThreshold(*this, values);
}

bool VelkVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  services().SaveDeviceHistory(*this, data, length);
  return true;
}

boost::posix_time::ptime VelkVDevice::LocalTime() const { return services().LocalTime(); }

void VelkVDevice::AttachServices(host::Services* services) { services_ = services; }

host::Services& VelkVDevice::services() const {
  return services_ != nullptr ? *services_ : host::default_services();
}

// --- VelkSPDevice -----------------------------------------------------------

int VelkSPDevice::Reset() {
  processing_ = false;
  services().Reset(*this);
  return 0;
}

bool VelkSPDevice::Init(std::weak_ptr<VelkController> controller, unsigned int data_id,
                        const Json::Value& config) {
  return VelkVDevice::Init(std::move(controller), data_id, config);
}

VelkSPDevice::~VelkSPDevice() = default;

int VelkSPDevice::RefreshStatus() {
  processing_ = true;
  return 1;
}

int VelkSPDevice::process(unsigned char*, unsigned int) { return 0; }

bool VelkSPDevice::IsProcessing() { return processing_; }

bool VelkSPDevice::IsStalled() { return false; }

int VelkSPDevice::SendData(const unsigned char*, unsigned int) { return 0; }

int VelkSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return 0; }

bool VelkSPDevice::OpenPort() {
  services().OpenPort(*this);
  return true;
}

void VelkSPDevice::ClosePort() {}

// --- SPModbus ---------------------------------------------------------------

int SPModbus::process(unsigned char*, unsigned int) { return 0; }

int SPModbus::InitSetting(const Json::Value& config) {
  return services().InitSetting(*this, config);
}

SPModbus::~SPModbus() = default;

int SPModbus::on_error() {
  std::cout << "SPModbus get error\n";
  return 0;
}

int SPModbus::modbus_read_bits(int address, int count) {
  services().ReadBits(*this, address, count);
  return 0;
}

int SPModbus::modbus_read_registers(int address, int count) {
  services().ReadRegisters(*this, address, count);
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  services().WriteRegister(*this, address, value);
  return 0;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* words) {
  services().WriteRegisters(*this, address, count, words);
  return 0;
}
