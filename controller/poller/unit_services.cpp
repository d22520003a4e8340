#include "controller/poller/unit_services.h"

#include <cstdint>
#include <sstream>

#include "controller/log.h"

namespace controller {

UnitServices::UnitServices(unsigned device_id, Sink& outputs)
    : device_id_(device_id),
      prefix_("unit " + std::to_string(device_id) + ": "),
      outputs_(outputs) {}

// Also stamps the events below, so a clock set with UseClock governs them as well as what the
// device reads.
boost::posix_time::ptime UnitServices::LocalTime() {
  return clock_ ? clock_() : host::Services::LocalTime();
}

// An output that fails does not unwind through the device: the poller
// takes the failure once the device's call has returned.
template <class Event>
void UnitServices::Tell(void (Sink::*handler)(const Event&), const Event& event) {
  try {
    (outputs_.*handler)(event);
  } catch (const OutputError&) {
    // Only the first failure is kept until it is taken; later events are still offered to the
    // outputs.
    if (!output_failure_) output_failure_ = std::current_exception();
  }
}

// The swap leaves pending_ empty, so a request is handed out once and a second call returns
// nothing. Moving from the optional would leave it engaged.
std::optional<PendingRequest> UnitServices::TakePending() {
  std::optional<PendingRequest> taken;
  taken.swap(pending_);
  return taken;
}

// Replaces a request not yet taken: of two issued in one device call, only the second remains.
// poll_state_ is copied now, because the device may change it before the reply arrives. The
// reference returned is good until the next Issue or TakePending.
Request& UnitServices::Issue(const SPModbus& device, Function function, int address, int count) {
  pending_.emplace();
  pending_->state = device.poll_state_;
  Request& request = pending_->request;
  request.function = function;
  request.address = address;
  request.count = count;
  return request;
}

void UnitServices::ReadBits(SPModbus& device, int address, int count) {
  Issue(device, Function::ReadCoils, address, count);
}

void UnitServices::ReadRegisters(SPModbus& device, int address, int count) {
  Issue(device, Function::ReadHoldingRegisters, address, count);
}

void UnitServices::WriteRegister(SPModbus& device, int address, int value) {
  Request& request = Issue(device, Function::WriteSingleRegister, address, 1);
  // The cast below would turn -1 into 65535 and 65536 into 0, so a value outside 0 to 65535 marks
  // the request as not sendable. It stays pending all the same.
  request.sendable = value >= 0 && value <= UINT16_MAX;
  request.words[0] = static_cast<std::uint16_t>(value);
}

void UnitServices::WriteRegisters(SPModbus& device, int address, int count,
                                  const unsigned short* words) {
  Request& request = Issue(device, Function::WriteMultipleRegisters, address, count);
  // Words are copied only when this holds, which keeps the loop from reading through a null
  // pointer or past the permitted count. A count of zero or less needs no words and copies none.
  request.sendable = count <= kMaxWrittenRegisters && (count <= 0 || words != nullptr);
  if (request.sendable)
    for (int i = 0; i < count; ++i) request.words[static_cast<std::size_t>(i)] = words[i];
}

// Keeps a copy of the latest hand-over only, for SaveDeviceHistory to compare with.
void UnitServices::SendSP(VelkVDevice&, int code, const unsigned char* data, unsigned int length,
                          bool) {
  handed_over_.data_id = code;
  handed_over_.bytes.assign(reinterpret_cast<const char*>(data), length);
}

void UnitServices::SaveDeviceHistory(VelkVDevice& device, const unsigned char* data,
                                     unsigned int length) {
  block_.present = true;
  block_.time = device.last_update_.is_special() ? LocalTime() : device.last_update_;
  block_.bytes.assign(reinterpret_cast<const char*>(data), length);
  // The history call carries no code, so it is found by content. After a hand-over of bytes X
  // under 801, storing X gives 801 and storing different bytes gives -1; the hand-over therefore
  // has to come first.
  block_.data_id = block_.bytes == handed_over_.bytes ? handed_over_.data_id : -1;
}

void UnitServices::CheckThreshold(VelkVDevice&, const std::string& alarm_id,
                                  const std::string& name, float value, int) {
  Tell(&Sink::OnAnalogReported,
       AnalogReported{device_id_, LocalTime(), alarm_id, name, value, false});
}

// A report is no change of the unit's state: the history, MQTT and the
// trace keep every one, the journal only at debug.
void UnitServices::CheckAOReport(VelkVDevice&, const std::string& alarm_id, float value) {
  if (log::enabled(log::Level::Debug)) {
    std::ostringstream line;
    line << prefix_ << "analog report " << alarm_id << " = " << value;
    log::debug(line.str());
  }
  Tell(&Sink::OnAnalogReported, AnalogReported{device_id_, LocalTime(), alarm_id, "", value, true});
}

bool UnitServices::DoBatchCheckThreshold(VelkVDevice&, const std::vector<rule_value>& values) {
  alarms_.Apply(values, [this](const rule_value& alarm, bool raised) {
    log::write(raised ? log::Level::Warning : log::Level::Info,
               prefix_ + (raised ? "alarm raised: " : "alarm cleared: ") + alarm.alarm_id + " " +
                   alarm.name + " \"" + alarm.text + "\" level " + std::to_string(alarm.level));
    Tell(&Sink::OnAlarmChanged,
         AlarmChanged{device_id_, LocalTime(), alarm.id, alarm.alarm_id, alarm.name, alarm.text,
                      alarm.level, alarm.seq, raised});
  });
  return alarms_.ActiveCount() != 0;
}

}  // namespace controller
