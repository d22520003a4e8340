#pragma once
// The history file's writer: SQLite in WAL mode, each commit one
// transaction, so a crash loses at most the rows in flight. A unit's blocks
// are stored as what changed since its previous block, with the whole block
// (a keyframe) at the first cycle after the file is opened and at least
// once every keyframe interval; any stored block can be read back exactly
// (history_readers.h).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "controller/outputs/cycle_rows.h"
#include "controller/outputs/history_cycles.h"
#include "controller/outputs/history_derived.h"
#include "controller/outputs/history_recoder.h"
#include "controller/outputs/history_summary.h"
#include "controller/sqlite/database.h"

namespace controller {

struct HistorySettings {
  double keyframe_minutes = 60;        // a unit's whole block at least this often
  std::optional<double> keep_days;     // rows older than this are deleted; none: kept
  std::size_t recoded_per_step = 500;  // rows of a file of layout 4 recoded at a time
  // The write-ahead log is moved into the file by CheckpointIfDue, outside
  // the commits, rather than by the commit that fills it.
  bool checkpoint_when_asked = false;
};

class HistoryStore {
 public:
  // Creates the file and its tables when needed, or brings a file of an
  // older layout to this one; throws StartupError.
  explicit HistoryStore(const std::string& path, HistorySettings settings = {});
  // Writes what the summaries hold of the current minutes.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Stores the rows in one transaction. Throws sqlite::Error when they
  // cannot be stored (its kind says whether the file is full or damaged);
  // none of them is then kept.
  void Commit(const CycleRows& rows);
  // The same for the rows of many units, or of many cycles, in one
  // transaction, in the order given.
  void Commit(const std::vector<CycleRows>& batch);
  // The alarms still raised at the last change the file holds of each, each
  // as the row that raised it; rows without a running number are left out.
  std::vector<AlarmRow> ActiveAlarms();
  // With checkpoint_when_asked: moves the log into the file once it holds
  // as many pages as SQLite would let it, without waiting for readers; a
  // checkpoint that cannot be done now is tried at the next call.
  void CheckpointIfDue();

 private:
  static int CountLogPages(void* store, sqlite3* db, const char* name, int pages);

  template <typename Each>
  void CommitEach(const Each& each);
  void Store(const CycleRows& rows);
  void StoreBlock(const BlockRow& row, long long seq);
  void StoreAlarm(const AlarmRow& row);
  void StoreAnalog(const AnalogRow& row);
  void DeriveValues(const BlockRow& block, long long seq, const std::vector<AnalogRow>& analog);
  void CloseRun(unsigned device_id, long long signal, long long last_seq);
  void CloseOpenRuns();
  void StoreCommunication(const CommunicationRow& row);
  void StoreCommand(const CommandRow& row);
  long long SignalId(const std::string& alarm_id, const std::string& name);
  void DeleteOldRows(long long now);
  // One step of the deletions; false when none is due.
  bool DeletionStep(long long now);
  void DeleteOldEvents(const char* table, long long cutoff);
  void DeleteOldRowsOfUnits(long long now, long long cutoff);
  void ReturnFreePages();
  void RecodeSteps();

  std::mutex mutex_;
  sqlite::Database db_;
  int log_pages_ = 0;  // in the write-ahead log after the last commit
  long long keyframe_seconds_;
  std::optional<long long> keep_seconds_;
  std::size_t recoded_per_step_;
  history::Recoder recoder_;
  bool recoded_pages_ = false;  // pages of the table recoded are left to return
  long long next_deletion_ = 0;
  bool rows_left_ = false;         // the last deletion left old rows behind
  std::size_t deletion_step_ = 0;  // the next step of DeleteOldRows
  std::map<unsigned, history::StoredUnit> units_;
  long long next_seq_ = 1;  // the number of the next cycles row
  history::Summarizer summaries_;
  // Each unit's open runs of checked values derived from its blocks
  // (history_derived.h), by signal: the catalogue row and the value last
  // derived.
  struct DerivedRun {
    const kivrel::snapshot::Row* row;
    std::optional<double> last;
  };
  std::map<unsigned, std::map<long long, DerivedRun>> derived_;
  // The checked values of the rows being stored, by unit and time.
  struct CheckedAt {
    unsigned device_id;
    long long time;
    std::size_t row;
    bool operator<(const CheckedAt& other) const {
      return std::tie(device_id, time, row) < std::tie(other.device_id, other.time, other.row);
    }
  };
  std::vector<CheckedAt> checked_;
  // Store's and DeriveValues' working lists, their storage kept from one
  // commit to the next: which analog rows a block derives, and the signals
  // a block's checked values named.
  std::vector<bool> derived_rows_;
  std::vector<long long> seen_signals_;
  bool resummarize_ = false;  // a commit failed: what its minutes held is summarized again
  // The rows of "signals" by alarm id and name.
  std::map<std::string, std::map<std::string, long long>> signals_;
  std::string change_;  // the change of the block being stored; its storage kept
};

}  // namespace controller
