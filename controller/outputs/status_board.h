#pragma once
// What is known of each unit now, kept from the poller's events for whoever
// asks (the status file, the control socket, a web page): online or offline
// and since when, the last completed cycle, counts, the last error, the
// active alarms, the last block (from which the snapshot is made on request,
// controller/outputs/block_snapshot.h) and the latest alarm changes and
// communication events. Readers take a copy.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/outputs/sink.h"

namespace controller {

struct ActiveAlarm {
  std::string id;  // the host's alarm id
  std::string alarm_id;
  std::string name;
  int level = 0;
  unsigned seq = 0;
  LocalTime since;
};

struct AlarmChange {
  LocalTime time;
  std::string id;
  std::string alarm_id;
  std::string name;
  std::string text;
  int level = 0;
  bool raised = false;
};

struct CommunicationEvent {
  LocalTime time;
  bool online = false;
  std::string reason;
};

struct UnitStatus {
  unsigned device_id = 0;
  bool online = true;  // until it fails its cycles, a unit counts as online
  LocalTime since;     // when it went online or offline; the start at first
  std::optional<LocalTime> last_cycle;
  double last_cycle_seconds = 0;
  long long cycles_completed = 0;
  long long cycles_failed = 0;
  long long requests_retried = 0;
  std::string last_error;           // empty: none yet
  std::string history_not_written;  // why the history is not being written; empty: it is
  std::vector<ActiveAlarm> active_alarms;
  std::string block;  // of the last completed cycle, when kept; else empty
  std::deque<AlarmChange> recent_alarm_changes;  // oldest first
  std::deque<CommunicationEvent> recent_communication;
};

class StatusBoard : public Sink {
 public:
  // How many alarm changes and communication events a unit keeps.
  static constexpr std::size_t kRecent = 10;

  // keep_blocks: keep each unit's last block, for its snapshot.
  StatusBoard(const std::vector<unsigned>& device_ids, LocalTime started, bool keep_blocks);

  // Every unit, in the order given.
  std::vector<UnitStatus> Units() const;
  std::optional<UnitStatus> Unit(unsigned device_id) const;
  std::vector<unsigned> DeviceIds() const;

  // Why the history is not being written, for every unit; empty: it is.
  void SetHistoryState(const std::string& not_written);

  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnCycleFailed(const CycleFailed& event) override;
  void OnAlarmChanged(const AlarmChanged& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  // A unit added comes last, online since it was added.
  void OnUnitListChanged(const UnitListChanged& event) override;

 private:
  UnitStatus* Find(unsigned device_id);

  const bool keep_blocks_;
  mutable std::mutex mutex_;
  std::vector<UnitStatus> units_;
};

}  // namespace controller
