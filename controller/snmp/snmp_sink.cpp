#include "controller/snmp/snmp_sink.h"

#include <algorithm>
#include <utility>

#include "controller/input_text.h"
#include "controller/outputs/block_change.h"

namespace controller::snmp {

namespace {

// Name, level and time play no part in telling alarms apart.
bool same_alarm(const ActiveAlarm& alarm, const AlarmChanged& event) {
  return alarm.id == event.id && alarm.alarm_id == event.alarm_id && alarm.seq == event.seq;
}

}  // namespace

SnmpSink::SnmpSink(std::vector<UnitIdentity> units, const StatusBoard& board) : board_(board) {
  for (auto& identity : units) {
    units_.emplace_back();
    UnitState& unit = units_.back();
    unit.identity = std::move(identity);
    AddBoardAlarms(unit);
  }
}

void SnmpSink::AddBoardAlarms(UnitState& unit) const {
  if (const auto status = board_.Unit(unit.identity.device_id))
    for (const ActiveAlarm& alarm : status->active_alarms)
      unit.alarms.push_back({unit.next_index++, alarm});
}

void SnmpSink::TakeBoardAlarms(unsigned device_id) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    UnitState* unit = Find(device_id);
    if (unit == nullptr) return;
    unit->alarms.clear();
    AddBoardAlarms(*unit);
  }
  changed_ = true;
}

// Events call a copy of the function, so the former one may still run just after it is replaced.
void SnmpSink::SetWake(std::function<void()> wake) {
  const std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

void SnmpSink::OnUnitListChanged(const UnitListChanged& event) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!event.added) {
      units_.erase(std::remove_if(units_.begin(), units_.end(),
                                  [&](const UnitState& unit) {
                                    return unit.identity.device_id == event.device_id;
                                  }),
                   units_.end());
    } else {
      UnitState* unit = Find(event.device_id);
      if (unit == nullptr) unit = &units_.emplace_back();
      unit->identity = {event.device_id, std::string(event.line), event.slave};
    }
  }
  changed_ = true;
}

// Call with mutex_ held, and keep it while the pointer is in use.
SnmpSink::UnitState* SnmpSink::Find(unsigned device_id) {
  for (auto& unit : units_)
    if (unit.identity.device_id == device_id) return &unit;
  return nullptr;
}

// Under the lock.
bool SnmpSink::ValuesChanged(const UnitState& unit, const CycleCompleted& cycle) const {
  // An empty block cannot be compared, so it counts as changed.
  return !unit.values || cycle.block.empty() || values_differ(unit.block, cycle.block);
}

bool SnmpSink::WantsDocument(const CycleCompleted& cycle) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto unit = std::find_if(units_.begin(), units_.end(), [&](const UnitState& state) {
    return state.identity.device_id == cycle.device_id;
  });
  return unit != units_.end() && ValuesChanged(*unit, cycle);
}

bool SnmpSink::WantsSnapshot(const CycleCompleted& cycle) const {
  // A document already at hand makes the snapshot needless.
  return cycle.document == nullptr && WantsDocument(cycle);
}

namespace {

// The main values of the cycle's document, else of its snapshot text; none
// when it carries neither.
std::shared_ptr<const std::vector<MainValue>> values_of(const CycleCompleted& event) {
  if (event.document != nullptr)
    return std::make_shared<const std::vector<MainValue>>(main_values(*event.document));
  Json::Value document;
  std::string reason;
  if (event.snapshot.empty() || !parse_json(std::string(event.snapshot), document, reason))
    return nullptr;
  return std::make_shared<const std::vector<MainValue>>(main_values(document));
}

}  // namespace

void SnmpSink::OnCycleCompleted(const CycleCompleted& event) {
  // The snapshot is read outside the lock.
  std::shared_ptr<const std::vector<MainValue>> values = values_of(event);
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitState* unit = Find(event.device_id);
  if (unit == nullptr) return;
  if (values) {
    unit->values = UnitValues{event.time, std::move(values)};
    // Stored together with the values, because ValuesChanged compares later blocks with the one
    // these came from.
    unit->block.assign(event.block);
  } else if (unit->values && !ValuesChanged(*unit, event)) {
    unit->values->time = event.time;  // the same values, as of this cycle
  }
  changed_ = true;
}

void SnmpSink::OnAlarmChanged(const AlarmChanged& event) {
  std::unique_lock<std::mutex> lock(mutex_);
  UnitState* unit = Find(event.device_id);
  if (unit == nullptr) return;
  auto& alarms = unit->alarms;
  const auto known = std::find_if(alarms.begin(), alarms.end(), [&](const IndexedAlarm& indexed) {
    return same_alarm(indexed.alarm, event);
  });
  IndexedAlarm changed;
  if (event.raised) {
    // A repeated raise uses up no index and sends nothing.
    if (known != alarms.end()) return;
    changed = {unit->next_index++,
               {std::string(event.id), std::string(event.alarm_id), std::string(event.name),
                event.level, event.seq, event.time}};
    alarms.push_back(changed);
  } else {
    if (known == alarms.end()) return;
    // Taken from the list, not from the event, so the clearing carries the index and start time
    // given at the raise. The move must come before the erase.
    changed = std::move(*known);
    alarms.erase(known);
  }
  changed_ = true;
  Queue(alarm_notification(event.device_id, changed, event.raised, event.time));
  // Copied under the lock and called without it: a wake that came back into the sink would
  // otherwise deadlock on mutex_.
  const auto wake = wake_;
  lock.unlock();
  if (wake) wake();
}

void SnmpSink::OnCommunicationChanged(const CommunicationChanged& event) {
  std::unique_lock<std::mutex> lock(mutex_);
  UnitState* unit = Find(event.device_id);
  if (unit == nullptr) return;
  changed_ = true;
  Queue(communication_notification(unit->identity, event.online, event.time, event.reason));
  const auto wake = wake_;
  lock.unlock();
  if (wake) wake();
}

// Under the lock.
void SnmpSink::Queue(std::vector<MibObject> notification) {
  // When full, the oldest notification makes room for the new one and is counted.
  if (waiting_.size() == kMostWaiting) {
    waiting_.pop_front();
    ++dropped_;
  }
  waiting_.push_back(std::move(notification));
}

std::vector<UnitView> SnmpSink::Views() const {
  // Read before mutex_ is taken, so the board is not called with it held. A unit the board does
  // not list is left out.
  const std::vector<UnitStatus> statuses = board_.Units();
  std::vector<UnitView> views;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const UnitState& unit : units_) {
    const auto status = std::find_if(statuses.begin(), statuses.end(), [&](const UnitStatus& s) {
      return s.device_id == unit.identity.device_id;
    });
    if (status == statuses.end()) continue;
    views.push_back({unit.identity, *status, unit.values, unit.alarms});
  }
  return views;
}

// Empties the queue and restarts the count, so `dropped` covers only the time since the last call.
std::deque<std::vector<MibObject>> SnmpSink::TakeNotifications(std::size_t& dropped) {
  const std::lock_guard<std::mutex> lock(mutex_);
  dropped = dropped_;
  dropped_ = 0;
  return std::exchange(waiting_, {});
}

}  // namespace controller::snmp
