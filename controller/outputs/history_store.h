#pragma once
// The history file: SQLite in WAL mode, one transaction per cycle, so a
// crash loses at most the cycle in flight.

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "controller/outputs/cycle_rows.h"

struct sqlite3;

namespace controller {

class HistoryStore {
 public:
  // Creates the file and its tables when needed; throws StartupError.
  explicit HistoryStore(const std::string& path);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Throws std::runtime_error when the rows cannot be stored; none of them is
  // then kept.
  void Commit(const CycleRows& rows);
  // The alarms still raised at the last change the file holds of each, each
  // as the row that raised it; rows without a running number are left out.
  std::vector<AlarmRow> ActiveAlarms();

 private:
  void StoreBlock(const BlockRow& row);
  void StoreAlarm(const AlarmRow& row);
  void StoreAnalog(const AnalogRow& row);
  void StoreCommunication(const CommunicationRow& row);
  void StoreCommand(const CommandRow& row);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

// Prints the stored blocks, then the alarm changes, the analog values, the
// communication events and the commands, each oldest first: a readable line
// each, or with json one JSON object per line. Throws StartupError for a file
// that is not a history.
void print_history(const std::string& path, bool json, std::ostream& out);

}  // namespace controller
