#pragma once
// The history file: SQLite in WAL mode, one transaction per cycle, so a
// crash loses at most the cycle in flight. A unit's blocks are stored as
// what changed since its previous block, with the whole block (a keyframe)
// at the first cycle after the file is opened and at least once every
// keyframe interval; any stored block can be read back exactly.

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/outputs/cycle_rows.h"
#include "controller/outputs/sink.h"

struct sqlite3;

namespace controller {

struct HistorySettings {
  double keyframe_minutes = 60;  // a unit's whole block at least this often
  std::optional<double> keep_days;  // rows older than this are deleted; none: kept
};

class HistoryStatement;

// What the store holds of one unit's blocks.
struct StoredUnit {
  bool known = false;       // false: the next block is stored whole
  std::string previous;     // the unit's last stored block
  long long keyframe_time = 0;
};

class HistoryStore {
 public:
  // Creates the file and its tables when needed, or brings a file of an
  // older layout to this one; throws StartupError.
  explicit HistoryStore(const std::string& path, HistorySettings settings = {});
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
  void DeleteOldRows(long long now);
  void DeleteOldCycles(long long cutoff);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  long long keyframe_seconds_;
  std::optional<long long> keep_seconds_;
  long long next_deletion_ = 0;
  bool rows_left_ = false;  // the last deletion left old rows behind
  std::unique_ptr<HistoryStatement> insert_cycle_;
  std::map<unsigned, StoredUnit> units_;
  std::string change_;  // the change of the block being stored; its storage kept
};

// Prints the stored blocks, then the alarm changes, the analog values, the
// communication events and the commands, each oldest first: a readable line
// each, or with json one JSON object per line. Throws StartupError for a file
// that is not a history.
void print_history(const std::string& path, bool json, std::ostream& out);

// The block of the unit stored last at or before the time; none when the
// file holds none. Throws StartupError for a file that is not a history.
std::optional<std::string> stored_block(const std::string& path, unsigned device_id,
                                        const LocalTime& time);

}  // namespace controller
