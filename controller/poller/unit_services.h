#pragma once
// The host's side of one unit: requests wait here for the line, the block the
// device stores in its history waits for the end of the cycle, alarm changes
// and analog values go to the outputs as they happen, and the batch check
// keeps the unit's alarm state.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "controller/outputs/sink.h"
#include "controller/poller/alarm_tracker.h"
#include "controller/poller/pending_request.h"
#include "host/services.h"

namespace controller {

// The block a device handed over and stored, with the code it was handed
// over under.
struct StoredBlock {
  bool present = false;
  LocalTime time;
  int data_id = -1;
  std::string bytes;
};

class UnitServices : public host::Services {
 public:
  UnitServices(unsigned device_id, Sink& outputs);

  // The request the device issued last, taken off the line's queue.
  std::optional<PendingRequest> TakePending();
  std::size_t ActiveAlarms() const { return alarms_.ActiveCount(); }
  // An alarm active before the controller started: not raised again.
  void RestoreAlarm(const std::string& id, const std::string& alarm_id, unsigned short seq) {
    alarms_.Restore(id, alarm_id, seq);
  }
  // The alarms active at the unit this one replaces.
  void RestoreAlarmsOf(const UnitServices& replaced) { alarms_.Restore(replaced.alarms_); }
  // The block stored since the last ForgetBlock.
  const StoredBlock& block() const { return block_; }
  void ForgetBlock() { block_.present = false; }
  // The failure of an output the device's calls handed an event to, taken
  // once; none when all went well. The device never sees it.
  std::exception_ptr TakeOutputFailure() { return std::exchange(output_failure_, nullptr); }
  // The clock the device reads; without one, the machine's local time.
  void UseClock(std::function<boost::posix_time::ptime()> clock) { clock_ = std::move(clock); }

  boost::posix_time::ptime LocalTime() override;

  void ReadBits(SPModbus& device, int address, int count) override;
  void ReadRegisters(SPModbus& device, int address, int count) override;
  void WriteRegister(SPModbus& device, int address, int value) override;
  void WriteRegisters(SPModbus& device, int address, int count,
                      const unsigned short* words) override;
  void SendSP(VelkVDevice& device, int code, const unsigned char* data, unsigned int length,
              bool urgent) override;
  void SaveDeviceHistory(VelkVDevice& device, const unsigned char* data,
                         unsigned int length) override;
  void CheckThreshold(VelkVDevice& device, const std::string& alarm_id, const std::string& name,
                      float value, int count) override;
  void CheckAOReport(VelkVDevice& device, const std::string& alarm_id, float value) override;
  bool DoBatchCheckThreshold(VelkVDevice& device, const std::vector<rule_value>& values) override;

 private:
  Request& Issue(const SPModbus& device, Function function, int address, int count);
  template <class Event>
  void Tell(void (Sink::*handler)(const Event&), const Event& event);

  unsigned device_id_;
  std::string prefix_;
  Sink& outputs_;
  std::optional<PendingRequest> pending_;
  AlarmTracker alarms_;
  // The code of a stored block is that of the hand-over of the same bytes.
  StoredBlock handed_over_;
  StoredBlock block_;
  std::function<boost::posix_time::ptime()> clock_;
  std::exception_ptr output_failure_;
};

}  // namespace controller
