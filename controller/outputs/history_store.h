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

namespace sqlite {
class Statement;
}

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
  std::unique_ptr<sqlite::Statement> insert_cycle_;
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

// Which stored rows a reader takes: one unit or all, from and to a time
// (ISO 8601 as the history prints it; empty: no bound), both included.
struct HistoryRange {
  std::optional<unsigned> device_id;
  std::string from;
  std::string to;
};

// A stored block as read back whole, with the row it was stored in.
struct ReadBlock {
  long long row = 0;
  BlockRow block;
};

// The blocks of one unit in the order they were stored, each rebuilt whole
// and read one at a time, so that a history of any length is read in little
// memory. Throws StartupError naming the file for a file that is not a
// history of a layout this program reads, and naming the row for a block
// that cannot be rebuilt.
class HistoryBlocks {
 public:
  HistoryBlocks(const std::string& path, const HistoryRange& range);
  ~HistoryBlocks();
  HistoryBlocks(const HistoryBlocks&) = delete;
  HistoryBlocks& operator=(const HistoryBlocks&) = delete;

  // How many blocks the range holds.
  long long Count();
  // The units the range holds blocks of, in the order of their first block.
  std::vector<unsigned> Units();
  // The next block of the range's unit into `read`; false after the last.
  bool Next(ReadBlock& read);

 private:
  class Rows;
  std::string path_;
  HistoryRange range_;
  int version_ = 0;  // set by the opening of db_
  sqlite3* db_ = nullptr;
  long long from_;  // the range in the seconds of the cycles table
  long long to_;
  std::unique_ptr<Rows> rows_;
};

// The alarm changes and the analog values the file holds in the range, each
// oldest first.
std::vector<AlarmRow> stored_alarm_changes(const std::string& path, const HistoryRange& range);
std::vector<AnalogRow> stored_analog_values(const std::string& path, const HistoryRange& range);

}  // namespace controller
