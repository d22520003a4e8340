#include "controller/outputs/status_board.h"

#include <algorithm>

namespace controller {

namespace {

template <class Entry>
void keep_recent(std::deque<Entry>& entries, Entry entry) {
  // One entry comes in per call, so dropping one is enough to hold the limit: with kRecent at 10,
  // the 11th entry makes the size 11 and the oldest goes.
  entries.push_back(std::move(entry));
  if (entries.size() > StatusBoard::kRecent) entries.pop_front();
}

}  // namespace

StatusBoard::StatusBoard(const std::vector<unsigned>& device_ids, LocalTime started,
                         bool keep_blocks)
    : keep_blocks_(keep_blocks) {
  for (unsigned device_id : device_ids) {
    units_.emplace_back();
    units_.back().device_id = device_id;
    units_.back().since = started;
  }
}

std::vector<UnitStatus> StatusBoard::Units() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return units_;
}

std::optional<UnitStatus> StatusBoard::Unit(unsigned device_id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& unit : units_)
    if (unit.device_id == device_id) return unit;
  return std::nullopt;
}

std::vector<unsigned> StatusBoard::DeviceIds() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<unsigned> device_ids;
  for (const auto& unit : units_) device_ids.push_back(unit.device_id);
  return device_ids;
}

// The caller must hold mutex_ for as long as it uses the pointer, which leads into units_. Null
// for an unknown unit.
UnitStatus* StatusBoard::Find(unsigned device_id) {
  for (auto& unit : units_)
    if (unit.device_id == device_id) return &unit;
  return nullptr;
}

void StatusBoard::SetHistoryState(const std::string& not_written) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto& unit : units_) unit.history_not_written = not_written;
}

void StatusBoard::OnCycleCompleted(const CycleCompleted& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitStatus* unit = Find(event.device_id);
  if (unit == nullptr || event.cycle == 0) return;
  unit->last_cycle = event.time;
  unit->last_cycle_seconds = event.seconds;
  unit->cycles_completed += 1;
  unit->requests_retried += event.requests_retried;
  if (keep_blocks_ && !event.block.empty())
    unit->block.assign(event.block.data(), event.block.size());
}

void StatusBoard::OnCycleFailed(const CycleFailed& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitStatus* unit = Find(event.device_id);
  if (unit == nullptr) return;
  unit->cycles_failed += 1;
  unit->requests_retried += event.requests_retried;
  unit->last_error.assign(event.reason.data(), event.reason.size());
}

void StatusBoard::OnAlarmChanged(const AlarmChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitStatus* unit = Find(event.device_id);
  if (unit == nullptr) return;
  auto& active = unit->active_alarms;
  const auto same = [&](const ActiveAlarm& alarm) {
    return alarm.id == event.id && alarm.alarm_id == event.alarm_id && alarm.seq == event.seq;
  };
  // A repeated raise neither adds a second active entry nor moves the first one's since time, and
  // clearing an alarm that is not active removes nothing; both still go into the recent changes
  // below.
  if (event.raised) {
    if (std::none_of(active.begin(), active.end(), same))
      active.push_back({std::string(event.id), std::string(event.alarm_id), std::string(event.name),
                        event.level, event.seq, event.time});
  } else {
    active.erase(std::remove_if(active.begin(), active.end(), same), active.end());
  }
  keep_recent(
      unit->recent_alarm_changes,
      AlarmChange{event.time, std::string(event.id), std::string(event.alarm_id),
                  std::string(event.name), std::string(event.text), event.level, event.raised});
}

void StatusBoard::OnCommunicationChanged(const CommunicationChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitStatus* unit = Find(event.device_id);
  if (unit == nullptr) return;
  unit->online = event.online;
  unit->since = event.time;
  keep_recent(unit->recent_communication,
              CommunicationEvent{event.time, event.online, std::string(event.reason)});
}

void StatusBoard::OnUnitListChanged(const UnitListChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!event.added) {
    units_.erase(
        std::remove_if(units_.begin(), units_.end(),
                       [&](const UnitStatus& unit) { return unit.device_id == event.device_id; }),
        units_.end());
    return;
  }
  if (Find(event.device_id) != nullptr) return;
  UnitStatus added;
  added.device_id = event.device_id;
  added.since = event.time;
  if (!units_.empty()) added.history_not_written = units_.front().history_not_written;
  units_.push_back(std::move(added));
}

}  // namespace controller
