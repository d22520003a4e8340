#pragma once
// The history as an output: what the units produced is gathered here, from
// the writer's delivery thread, and stored by the writer's disk thread, all
// that was gathered since the last time in one transaction. While the file
// cannot be written (a full or failing disk) the rows wait, as many as the
// backlog holds, the oldest blocks and checked values given up first; a file
// that SQLite finds damaged is moved aside and a new one started.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "controller/outputs/cycle_rows.h"
#include "controller/outputs/history_store.h"
#include "controller/outputs/sink.h"

namespace controller {

// What a history gave up while it could not be written.
struct DroppedRows {
  long long blocks = 0;
  long long analog = 0;
  long long other = 0;  // alarm changes, communication events, commands
  bool any() const { return blocks + analog + other != 0; }
};

class HistorySink : public Sink {
 public:
  static constexpr std::size_t kDefaultBacklogBytes = 64 << 20;

  // When the rows are stored: by the writer's disk thread, or, for a replay
  // or a tool that writes a history without the writer, on the caller's
  // thread at the end of each cycle, when a command has been performed, or
  // when a unit goes offline or comes back, a failure then an OutputError.
  enum class Storing { AtEachCycle, ByTheWriter };

  explicit HistorySink(Storing storing = Storing::AtEachCycle,
                       std::size_t backlog_bytes = kDefaultBacklogBytes)
      : storing_mode_(storing), backlog_bytes_(backlog_bytes) {}

  // Creates the file and its tables, or moves a damaged one aside and starts
  // anew; throws StartupError. Events before it is opened are gathered.
  void Open(const std::string& path, HistorySettings settings = {});
  // The alarms the opened file holds as raised; none before it is opened.
  std::vector<AlarmRow> ActiveAlarms();

  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnCycleFailed(const CycleFailed& event) override;
  void OnAlarmChanged(const AlarmChanged& event) override;
  void OnAnalogReported(const AnalogReported& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  void OnCommandCompleted(const CommandCompleted& event) override;

  // Stores what was gathered, in one transaction. False, with the reason,
  // when it could not: the rows then wait for the next time.
  bool StoreGathered(std::string& why);
  // Moves the write-ahead log into the file when it is due; by the writer
  // after a commit, so that no commit waits for it.
  void Checkpoint();
  // What was given up since the last call.
  DroppedRows TakeDropped();
  // What waits to be stored.
  DroppedRows Waiting();

 private:
  void Gathered(std::size_t bytes);
  void StoreAtCycleEnd(unsigned device_id);
  void Trim();
  void MoveAside(const std::string& why);

  const Storing storing_mode_;
  const std::size_t backlog_bytes_;
  std::string path_;
  HistorySettings settings_;
  std::unique_ptr<HistoryStore> store_;  // used by one thread at a time
  std::mutex mutex_;                     // over what follows
  CycleRows gathered_;
  std::size_t gathered_bytes_ = 0;
  DroppedRows dropped_;
  CycleRows storing_;  // the disk thread's, outside the lock
  // The checked value stored last under each unit's alarm id and name.
  using AnalogIds = std::tuple<unsigned, std::string, std::string>;
  using AnalogKey = std::tuple<unsigned, std::string_view, std::string_view>;
  std::map<AnalogIds, double, std::less<>> last_values_;
};

}  // namespace controller
