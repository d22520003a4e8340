#pragma once
// The history as an output: what a unit produced during a cycle is gathered
// here and committed as one transaction when the cycle completes or fails,
// when a command has been performed, or when the unit goes offline or
// comes back.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <functional>

#include "controller/outputs/cycle_rows.h"
#include "controller/outputs/history_store.h"
#include "controller/outputs/sink.h"

namespace controller {

class HistorySink : public Sink {
 public:
  // Creates the file and its tables; throws StartupError. Events before it
  // is opened are gathered, not stored.
  void Open(const std::string& path, HistorySettings settings = {});
  // The alarms the opened file holds as raised; none before it is opened.
  std::vector<AlarmRow> ActiveAlarms();

  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnCycleFailed(const CycleFailed& event) override;
  void OnAlarmChanged(const AlarmChanged& event) override;
  void OnAnalogReported(const AnalogReported& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  void OnCommandCompleted(const CommandCompleted& event) override;

 private:
  // Throws OutputError when the rows cannot be stored.
  void Commit(unsigned device_id);

  std::mutex mutex_;
  std::unique_ptr<HistoryStore> store_;
  std::map<unsigned, CycleRows> pending_;
  // The checked value stored last under each unit's alarm id and name.
  using AnalogIds = std::tuple<unsigned, std::string, std::string>;
  using AnalogKey = std::tuple<unsigned, std::string_view, std::string_view>;
  std::map<AnalogIds, double, std::less<>> last_values_;
};

}  // namespace controller
