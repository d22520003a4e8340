#include "controller/outputs/history_sink.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace controller {

namespace {

std::string time_text(const LocalTime& time) {
  return boost::posix_time::to_iso_extended_string(time);
}

}  // namespace

void HistorySink::Open(const std::string& path, HistorySettings settings) {
  auto store = std::make_unique<HistoryStore>(path, settings);
  const std::lock_guard<std::mutex> lock(mutex_);
  store_ = std::move(store);
}

std::vector<AlarmRow> HistorySink::ActiveAlarms() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return store_ ? store_->ActiveAlarms() : std::vector<AlarmRow>();
}

void HistorySink::OnCycleCompleted(const CycleCompleted& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!event.block.empty()) {
    BlockRow& row = pending_[event.device_id].NewBlock();
    row.time = event.time;
    row.data_id = event.data_id;
    row.device_id = event.device_id;
    row.bytes.assign(event.block.data(), event.block.size());
  }
  Commit(event.device_id);
}

void HistorySink::OnCycleFailed(const CycleFailed& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Commit(event.device_id);
}

void HistorySink::OnCommunicationChanged(const CommunicationChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pending_[event.device_id].communication.push_back(
      {time_text(event.time), event.device_id, event.online, std::string(event.reason)});
  Commit(event.device_id);
}

void HistorySink::OnCommandCompleted(const CommandCompleted& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pending_[event.device_id].commands.push_back({time_text(event.time), event.device_id,
                                                std::string(event.command),
                                                std::string(event.outcome), event.acknowledged});
  Commit(event.device_id);
}

void HistorySink::OnAlarmChanged(const AlarmChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pending_[event.device_id].alarms.push_back(
      {time_text(event.time), event.device_id, std::string(event.id), std::string(event.alarm_id),
       std::string(event.name), std::string(event.text), event.level, event.seq, event.raised});
}

// A checked value is stored when it differs from the one stored last under
// its ids; every analog report is stored.
void HistorySink::OnAnalogReported(const AnalogReported& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!event.report) {
    const AnalogKey key{event.device_id, event.alarm_id, event.name};
    const auto last = last_values_.find(key);
    if (last != last_values_.end() && last->second == event.value) return;
    if (last != last_values_.end())
      last->second = event.value;
    else
      last_values_.emplace(AnalogIds{event.device_id, std::string(event.alarm_id),
                                     std::string(event.name)},
                           event.value);
  }
  pending_[event.device_id].analog.push_back({time_text(event.time), event.device_id,
                                              std::string(event.alarm_id), std::string(event.name),
                                              event.value, event.report});
}

void HistorySink::Commit(unsigned device_id) {
  if (!store_) return;
  CycleRows& rows = pending_[device_id];
  try {
    store_->Commit(rows);
    rows.clear();
  } catch (const std::exception& error) {
    rows.clear();
    throw OutputError("unit " + std::to_string(device_id) +
                      ": cannot store history: " + error.what());
  }
}

}  // namespace controller
