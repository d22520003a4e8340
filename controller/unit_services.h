#pragma once
// The host's side of one unit: requests wait here for the line, handed-over
// blocks and alarm changes go to the history, and the batch check keeps the
// unit's alarm state.

#include <optional>
#include <string>

#include "controller/alarm_tracker.h"
#include "controller/cycle_rows.h"
#include "controller/pending_request.h"
#include "host/services.h"

namespace controller {

class UnitServices : public host::Services {
 public:
  explicit UnitServices(unsigned device_id);

  // Rows of the cycle under way are collected here when there is a history.
  void CollectRows(CycleRows* rows) { rows_ = rows; }
  // The request the device issued last, taken off the line's queue.
  std::optional<PendingRequest> TakePending();
  std::size_t ActiveAlarms() const { return alarms_.ActiveCount(); }

  void ReadBits(SPModbus& device, int address, int count) override;
  void ReadRegisters(SPModbus& device, int address, int count) override;
  void WriteRegister(SPModbus& device, int address, int value) override;
  void WriteRegisters(SPModbus& device, int address, int count,
                      const unsigned short* words) override;
  void SendSP(VelkVDevice& device, int code, const unsigned char* data,
              unsigned int length, bool urgent) override;
  void SaveDeviceHistory(VelkVDevice& device, const unsigned char* data,
                         unsigned int length) override;
  void CheckThreshold(VelkVDevice& device, const std::string& alarm_id,
                      const std::string& name, float value, int count) override;
  void CheckAOReport(VelkVDevice& device, const std::string& alarm_id,
                     float value) override;
  bool DoBatchCheckThreshold(VelkVDevice& device,
                             const std::vector<rule_value>& values) override;

 private:
  void Issue(const SPModbus& device, Function function, int address, int count);
  std::string TimeText(const VelkVDevice& device);

  unsigned device_id_;
  std::string prefix_;
  std::optional<PendingRequest> pending_;
  AlarmTracker alarms_;
  CycleRows* rows_ = nullptr;
  int handed_over_code_ = -1;
};

}  // namespace controller
