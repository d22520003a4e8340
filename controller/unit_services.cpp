/*
 * Turns a device's calls into data for the code that polls it. Read and write calls build one
 * pending request, which TakePending hands out, while block, analog and alarm calls become rows in
 * the CycleRows set by CollectRows. Without rows, blocks and threshold values are dropped, but
 * analog reports and alarm changes are still logged. SendSP must come before SaveDeviceHistory,
 * because the code it keeps labels the stored block.
 */
#include "controller/unit_services.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <sstream>

#include "controller/log.h"

namespace controller {

namespace {

std::string time_text(boost::posix_time::ptime time) {
  return boost::posix_time::to_iso_extended_string(time);
}

}  // namespace

UnitServices::UnitServices(unsigned device_id)
    : device_id_(device_id), prefix_("unit " + std::to_string(device_id) + ": ") {}

std::optional<PendingRequest> UnitServices::TakePending() {
  std::optional<PendingRequest> taken;
  // Swapping with an empty optional leaves pending_ empty; a move would leave it engaged, and the
  // request could be taken twice.
  taken.swap(pending_);
  return taken;
}

// Only one request can wait: emplace replaces one not yet taken. The device's poll state is
// recorded as it stands at this call.
void UnitServices::Issue(const SPModbus& device, Function function, int address,
                         int count) {
  pending_.emplace();
  pending_->function = function;
  pending_->address = address;
  pending_->count = count;
  pending_->state = device.poll_state_;
}

void UnitServices::ReadBits(SPModbus& device, int address, int count) {
  Issue(device, Function::ReadCoils, address, count);
}

void UnitServices::ReadRegisters(SPModbus& device, int address, int count) {
  Issue(device, Function::ReadHoldingRegisters, address, count);
}

void UnitServices::WriteRegister(SPModbus& device, int address, int value) {
  Issue(device, Function::WriteSingleRegister, address, 1);
  // Judged on the int before the cast, which keeps only the low 16 bits: 65536 would be stored as
  // 0 and look valid.
  pending_->sendable = value >= 0 && value <= UINT16_MAX;
  pending_->words[0] = static_cast<std::uint16_t>(value);
}

void UnitServices::WriteRegisters(SPModbus& device, int address, int count,
                                  const unsigned short* words) {
  Issue(device, Function::WriteMultipleRegisters, address, count);
  // Checked before the copy, so a count over the limit or a null pointer copies nothing; null is
  // accepted only with a count of 0 or less.
  pending_->sendable = count <= kMaxWrittenRegisters && (count <= 0 || words != nullptr);
  if (pending_->sendable)
    for (int i = 0; i < count; ++i) pending_->words[static_cast<std::size_t>(i)] = words[i];
}

void UnitServices::SendSP(VelkVDevice&, int code, const unsigned char*, unsigned int,
                          bool) {
  handed_over_code_ = code;
}

void UnitServices::SaveDeviceHistory(VelkVDevice& device, const unsigned char* data,
                                     unsigned int length) {
  if (rows_ == nullptr) return;
  BlockRow row;
  row.time = time_text(device.last_update_.is_special() ? LocalTime() : device.last_update_);
  // Still -1 if no SendSP came first; a block without its own SendSP gets the previous code again.
  row.data_id = handed_over_code_;
  row.device_id = device_id_;
  row.bytes.assign(reinterpret_cast<const char*>(data), length);
  rows_->blocks.push_back(std::move(row));
}

void UnitServices::CheckThreshold(VelkVDevice&, const std::string& alarm_id,
                                  const std::string& name, float value, int) {
  if (rows_ == nullptr) return;
  rows_->analog.push_back({time_text(LocalTime()), device_id_, alarm_id, name, value, false});
}

void UnitServices::CheckAOReport(VelkVDevice&, const std::string& alarm_id, float value) {
  std::ostringstream line;
  line << prefix_ << "analog report " << alarm_id << " = " << value;
  log::info(line.str());
  if (rows_ == nullptr) return;
  rows_->analog.push_back({time_text(LocalTime()), device_id_, alarm_id, "", value, true});
}

bool UnitServices::DoBatchCheckThreshold(VelkVDevice&,
                                         const std::vector<rule_value>& values) {
  alarms_.Apply(values, [this](const rule_value& alarm, bool raised) {
    log::write(raised ? log::Level::Warning : log::Level::Info,
               prefix_ + (raised ? "alarm raised: " : "alarm cleared: ") + alarm.alarm_id + " " +
                   alarm.name + " \"" + alarm.text + "\" level " + std::to_string(alarm.level));
    if (rows_ == nullptr) return;
    rows_->alarms.push_back({time_text(LocalTime()), device_id_, alarm.id, alarm.alarm_id,
                             alarm.name, alarm.text, alarm.level, raised});
  });
  // Counted after Apply, so true means alarms are active now, even if this batch changed none.
  return alarms_.ActiveCount() != 0;
}

}  // namespace controller
