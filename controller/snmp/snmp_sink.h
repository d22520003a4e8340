#pragma once
// The SNMP output's side of the poller's events: each unit's main values
// (read from its snapshot when its block changed), its active alarms with
// the indexes the alarm table gives them, and the notifications waiting for
// the subagent's thread. Every event returns at once; the subagent reads
// what is here and the status board's counts when a manager asks.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "controller/outputs/sink.h"
#include "controller/outputs/status_board.h"
#include "controller/snmp/mib_objects.h"

namespace controller::snmp {

class SnmpSink : public Sink {
 public:
  // Notifications kept while the master agent is away; the oldest go first.
  static constexpr std::size_t kMostWaiting = 10000;

  // The board's active alarms (those restored from the history too) are the
  // alarm table's first rows.
  SnmpSink(std::vector<UnitIdentity> units, const StatusBoard& board);

  // Called, on the thread of the event, after a notification was queued.
  void SetWake(std::function<void()> wake);

  bool WantsDocument(const CycleCompleted& cycle) const override;
  // The text where the event carries no document, as past the writer.
  bool WantsSnapshot(const CycleCompleted& cycle) const override;
  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnAlarmChanged(const AlarmChanged& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  // A unit added comes last in the tables, one whose entry changed shows
  // its new line and address, one removed leaves them.
  void OnUnitListChanged(const UnitListChanged& event) override;
  // The board's active alarms of a unit a reload added, restored from the
  // history, as the first rows of its alarm table; no notification.
  void TakeBoardAlarms(unsigned device_id);

  // Every unit as the tables show it now.
  std::vector<UnitView> Views() const;
  // Whether anything changed since the last call.
  bool TakeChanged() { return changed_.exchange(false); }
  // The notifications queued, oldest first, and how many were dropped
  // meanwhile because too many waited.
  std::deque<std::vector<MibObject>> TakeNotifications(std::size_t& dropped);

 private:
  struct UnitState {
    UnitIdentity identity;
    std::string block;  // of the values kept
    std::optional<UnitValues> values;
    unsigned next_index = 1;
    std::vector<IndexedAlarm> alarms;
  };

  UnitState* Find(unsigned device_id);
  void AddBoardAlarms(UnitState& unit) const;
  bool ValuesChanged(const UnitState& unit, const CycleCompleted& cycle) const;
  void Queue(std::vector<MibObject> notification);

  const StatusBoard& board_;
  mutable std::mutex mutex_;
  std::vector<UnitState> units_;
  std::deque<std::vector<MibObject>> waiting_;
  std::size_t dropped_ = 0;
  std::function<void()> wake_;
  std::atomic<bool> changed_{true};
};

}  // namespace controller::snmp
