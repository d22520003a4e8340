#include "controller/outputs/history_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <tuple>

#include "controller/outputs/history_schema.h"

#include <sqlite3.h>

namespace controller {

using history::seconds_of;
using history::seconds_of_text;
using history::time_of;
using history::time_text;
using sqlite::Statement;

namespace {

// The tables whose old rows --history-keep deletes by their time.
constexpr const char* kTimedTables[] = {"alarm_changes", "analog_values", "communication_events",
                                        "commands"};

// Rows deleted at a time, and free pages returned: each step stays short.
constexpr int kDeletedPerBatch = 100;
constexpr int kPagesReturnedPerStep = 16;
// A step for each timed table, one for the units' cycles and summaries, one
// for the free pages.
constexpr std::size_t kDeletionSteps = std::size(kTimedTables) + 2;
// SQLite's own point for moving the log into the file.
constexpr int kCheckpointPages = 1000;
// How long the steps after a commit may take; one begun is finished.
constexpr std::chrono::milliseconds kDeletionBudget{4};

std::optional<long long> keep_seconds(const HistorySettings& settings) {
  if (!settings.keep_days) return std::nullopt;
  return std::llround(*settings.keep_days * 86400);
}

}  // namespace

HistoryStore::HistoryStore(const std::string& path, HistorySettings settings)
    : db_(history::open_for_writing(path, std::llround(settings.keyframe_minutes * 60))),
      keyframe_seconds_(std::llround(settings.keyframe_minutes * 60)),
      keep_seconds_(keep_seconds(settings)),
      recoded_per_step_(settings.recoded_per_step),
      recoder_(db_) {
  sqlite::Statement rows(db_.handle(), "SELECT id, alarm_id, name FROM signals");
  while (rows.Next()) signals_[rows.Text(1)].emplace(rows.Text(2), rows.Integer(0));
  next_seq_ = history::last_cycle_seq(db_) + 1;
  db_.Transaction([&] { CloseOpenRuns(); });
  // A hook of its own replaces SQLite's checkpoint at the end of a commit.
  if (settings.checkpoint_when_asked) sqlite3_wal_hook(db_.handle(), CountLogPages, this);
}

int HistoryStore::CountLogPages(void* store, sqlite3*, const char*, int pages) {
  static_cast<HistoryStore*>(store)->log_pages_ = pages;
  return SQLITE_OK;
}

void HistoryStore::CheckpointIfDue() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (log_pages_ < kCheckpointPages) return;
  if (sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr) == SQLITE_OK)
    log_pages_ = 0;
}

HistoryStore::~HistoryStore() {
  try {
    db_.Transaction([&] { summaries_.Flush(db_); });
  } catch (const std::exception&) {
    // The next opening summarizes from the cycles what is not written here.
  }
}

void HistoryStore::Commit(const CycleRows& rows) {
  if (rows.empty()) return;
  CommitEach([&](auto&& store) { store(rows); });
}

void HistoryStore::Commit(const std::vector<CycleRows>& batch) {
  CommitEach([&](auto&& store) {
    for (const CycleRows& rows : batch) store(rows);
  });
}

// Calls `each` with a function that stores one unit's rows, all in one
// transaction; then deletes what the file no longer keeps.
template <typename Each>
void HistoryStore::CommitEach(const Each& each) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::optional<long long> last_block;
  try {
    db_.Transaction([&] {
      if (resummarize_) {
        history::summarize_the_rest(db_);
        CloseOpenRuns();
      }
      each([&](const CycleRows& rows) {
        Store(rows);
        if (!rows.blocks.empty()) last_block = seconds_of(rows.blocks.back().time);
      });
    });
  } catch (...) {
    // What the file holds of each unit is no longer known here: the next
    // block of each is stored whole, and the summaries start again from
    // what the file holds.
    for (auto& [device_id, unit] : units_) unit.known = false;
    summaries_.Forget();
    derived_.clear();
    resummarize_ = true;
    // The rows numbered meanwhile were not kept; their numbers are skipped.
    throw;
  }
  resummarize_ = false;
  if (last_block) DeleteOldRows(*last_block);
  RecodeSteps();
}

// While a file of layout 4 is recoded, steps of it after each commit for as
// long as their budget lasts, each a transaction of its own; then the pages
// of its table as it was go back to the file system, a few a step.
void HistoryStore::RecodeSteps() {
  if (!recoder_.pending() && !recoded_pages_) return;
  const auto until = std::chrono::steady_clock::now() + kDeletionBudget;
  while (recoder_.pending() && std::chrono::steady_clock::now() < until) {
    try {
      db_.Transaction([&] { recoder_.Step(db_, recoded_per_step_); });
    } catch (...) {
      recoder_.Forget(db_);
      throw;
    }
    recoded_pages_ = !recoder_.pending();
  }
  while (recoded_pages_ && std::chrono::steady_clock::now() < until) {
    ReturnFreePages();
    recoded_pages_ = db_.Number("PRAGMA freelist_count") > 0;
  }
}

void HistoryStore::Store(const CycleRows& rows) {
  // The checked values by unit and time, for the blocks they were checked
  // with: the rows may hold many cycles of many units.
  checked_.clear();
  for (std::size_t i = 0; i < rows.analog.size(); ++i)
    if (!rows.analog[i].report)
      checked_.push_back({rows.analog[i].device_id, seconds_of_text(rows.analog[i].time), i});
  std::sort(checked_.begin(), checked_.end());  // each row once: the order is total
  derived_rows_.assign(rows.analog.size(), false);
  for (const auto& row : rows.blocks) {
    const long long seq = next_seq_++;
    StoreBlock(row, seq);
    DeriveValues(row, seq, rows.analog);
  }
  for (const auto& row : rows.alarms) StoreAlarm(row);
  for (std::size_t i = 0; i < rows.analog.size(); ++i)
    if (!derived_rows_[i]) StoreAnalog(rows.analog[i]);
  for (const auto& row : rows.communication) StoreCommunication(row);
  for (const auto& row : rows.commands) StoreCommand(row);
}

void HistoryStore::StoreBlock(const BlockRow& row, long long seq) {
  const long long time = seconds_of(row.time);
  history::store_cycle(db_.Cached(history::kInsertCycle),
                       recoder_.copying() ? history::Coding::kRuns : history::Coding::kBits,
                       units_[row.device_id], row.device_id, seq, time, row.data_id, row.bytes,
                       keyframe_seconds_, change_);
  summaries_.Add(db_, row.device_id, time, seq, row.bytes);
}

// Marks the checked values of the block's cycle that its unit's runs derive
// from the block; opens a run for a value the block holds, and ends a run
// whose derivation no longer matches what was checked (a value that is not
// the block's, or a change no value was checked for).
void HistoryStore::DeriveValues(const BlockRow& block, long long seq,
                                const std::vector<AnalogRow>& analog) {
  auto& runs = derived_[block.device_id];
  const long long time = seconds_of(block.time);
  std::vector<long long>& seen = seen_signals_;
  seen.clear();
  const auto first =
      std::lower_bound(checked_.begin(), checked_.end(), CheckedAt{block.device_id, time, 0});
  for (auto at = first;
       at != checked_.end() && at->device_id == block.device_id && at->time == time; ++at) {
    const std::size_t i = at->row;
    const AnalogRow& checked = analog[i];
    if (derived_rows_[i]) continue;
    const long long signal = SignalId(checked.alarm_id, checked.name);
    // A second value of the signal in one cycle is stored as it is.
    if (std::find(seen.begin(), seen.end(), signal) != seen.end()) continue;
    seen.push_back(signal);
    const auto run = runs.find(signal);
    const kivrel::snapshot::Row* row =
        run != runs.end() ? run->second.row : history::catalogue_row_named(checked.name);
    const std::optional<double> value =
        row != nullptr ? history::block_value(block.bytes, *row) : std::nullopt;
    const auto change =
        history::derived_change(run != runs.end() ? run->second.last : std::nullopt, value);
    if (change && *change == checked.value) {
      derived_rows_[i] = true;
      if (run != runs.end()) {
        run->second.last = value;
        continue;
      }
      db_.Cached("INSERT INTO derived_values (device_id, signal, from_seq) VALUES (?, ?, ?)")
          .Bind(1, static_cast<long long>(block.device_id))
          .Bind(2, signal)
          .Bind(3, seq)
          .Run();
      runs.emplace(signal, DerivedRun{row, value});
    } else if (run != runs.end()) {
      CloseRun(block.device_id, signal, seq - 1);
      runs.erase(run);
    }
  }
  for (auto run = runs.begin(); run != runs.end();) {
    const bool checked = std::find(seen.begin(), seen.end(), run->first) != seen.end();
    if (!checked && history::derived_change(run->second.last,
                                            history::block_value(block.bytes, *run->second.row))) {
      CloseRun(block.device_id, run->first, seq - 1);
      run = runs.erase(run);
    } else {
      ++run;
    }
  }
}

void HistoryStore::CloseRun(unsigned device_id, long long signal, long long last_seq) {
  db_.Cached(
         "UPDATE derived_values SET to_seq = ? WHERE device_id = ? AND signal = ?"
         " AND to_seq IS NULL")
      .Bind(1, last_seq)
      .Bind(2, static_cast<long long>(device_id))
      .Bind(3, signal)
      .Run();
}

// Runs left open by an earlier writer (or a commit that failed) end at the
// last block the file holds: the checked values start again.
void HistoryStore::CloseOpenRuns() {
  db_.Cached("UPDATE derived_values SET to_seq = ? WHERE to_seq IS NULL")
      .Bind(1, history::last_cycle_seq(db_))
      .Run();
}

long long HistoryStore::SignalId(const std::string& alarm_id, const std::string& name) {
  auto& names = signals_[alarm_id];
  const auto found = names.find(name);
  if (found != names.end()) return found->second;
  db_.Cached("INSERT INTO signals (alarm_id, name) VALUES (?, ?)")
      .Bind(1, alarm_id)
      .Bind(2, name)
      .Run();
  const long long id = sqlite3_last_insert_rowid(db_.handle());
  names.emplace(name, id);
  return id;
}

// Once a minute, and on while rows are left over, small steps after a
// commit for as long as its budget lasts: a batch of one event table, a
// batch of each unit's cycles and summaries, or a few of the freed pages
// handed back to the file system. Each is a short transaction of its own,
// so that the writer never holds the file for long however much is due, and
// keeps up with a large site as the budget is spent after every commit.
void HistoryStore::DeleteOldRows(long long now) {
  if (!keep_seconds_) return;
  const auto until = std::chrono::steady_clock::now() + kDeletionBudget;
  while (DeletionStep(now) && std::chrono::steady_clock::now() < until) {
  }
}

bool HistoryStore::DeletionStep(long long now) {
  if (deletion_step_ == 0) {
    if (now < next_deletion_ && !rows_left_) return false;
    next_deletion_ = now + 60;
    rows_left_ = false;
  }
  const long long cutoff = now - *keep_seconds_;
  const std::size_t step = deletion_step_;
  deletion_step_ = (deletion_step_ + 1) % kDeletionSteps;
  if (step < std::size(kTimedTables))
    db_.Transaction([&] { DeleteOldEvents(kTimedTables[step], cutoff); });
  else if (step == std::size(kTimedTables))
    db_.Transaction([&] { DeleteOldRowsOfUnits(now, cutoff); });
  else
    ReturnFreePages();
  return true;
}

void HistoryStore::DeleteOldEvents(const char* table, long long cutoff) {
  // The last change of each alarm stays: it says whether the alarm is raised.
  const std::string kept = std::string(table) == "alarm_changes"
                               ? " AND seq NOT IN (SELECT max(seq) FROM alarm_changes"
                                 " GROUP BY device_id, id, alarm_id, alarm_seq)"
                               : "";
  // "+time": the oldest rows first, in the table's own order, not through
  // an index of every unit's times.
  Statement& batch = db_.Cached(
      "DELETE FROM " + std::string(table) + " WHERE seq IN (SELECT seq FROM " + table +
      " WHERE +time < ?" + kept + " ORDER BY seq LIMIT " + std::to_string(kDeletedPerBatch) + ")");
  batch.Bind(1, cutoff).Run();
  rows_left_ = rows_left_ || batch.Changes() == kDeletedPerBatch;
}

// Each unit's cycles before its last keyframe at or before the cutoff (every
// later row is rebuilt from that keyframe on), and its summaries older than
// they are kept. The units are found through the index of keyframes, one
// step each.
void HistoryStore::DeleteOldRowsOfUnits(long long now, long long cutoff) {
  Statement& next_unit =
      db_.Cached("SELECT min(device_id) FROM cycles WHERE length IS NOT NULL AND device_id > ?");
  for (long long device_id = -1;;) {
    next_unit.Bind(1, device_id);
    if (!next_unit.Next() || next_unit.IsNull(0)) break;
    device_id = next_unit.Integer(0);
    next_unit.Rewind();
    Statement& keyframe = db_.Cached(
        "SELECT max(seq) FROM cycles WHERE device_id = ? AND length IS NOT NULL AND time <= ?");
    keyframe.Bind(1, device_id).Bind(2, cutoff);
    const long long first_kept = keyframe.Next() && !keyframe.IsNull(0) ? keyframe.Integer(0) : 0;
    keyframe.Rewind();
    for (const auto resolution : {history::Resolution::kMinute, history::Resolution::kHour}) {
      const std::string table = history::table_of(resolution);
      Statement& summaries = db_.Cached(
          "DELETE FROM " + table + " WHERE device_id = ?1 AND start IN (SELECT start FROM " +
          table + " WHERE device_id = ?1 AND start < ?2 ORDER BY start LIMIT " +
          std::to_string(kDeletedPerBatch) + ")");
      summaries.Bind(1, device_id)
          .Bind(2, now - std::max(*keep_seconds_, history::kept_seconds(resolution)))
          .Run();
      rows_left_ = rows_left_ || summaries.Changes() == kDeletedPerBatch;
    }
    if (first_kept == 0) continue;
    // The unit's oldest rows, the start of its range in the table.
    Statement& batch = db_.Cached(
        "DELETE FROM cycles WHERE device_id = ?1 AND seq IN (SELECT seq FROM cycles"
        " WHERE device_id = ?1 AND seq < ?2 ORDER BY seq LIMIT " +
        std::to_string(kDeletedPerBatch) + ")");
    batch.Bind(1, device_id).Bind(2, first_kept).Run();
    rows_left_ = rows_left_ || batch.Changes() == kDeletedPerBatch;
  }
  next_unit.Rewind();
}

// Pages freed by deletions go back to the file system a few at a time
// (the file is in incremental auto-vacuum mode); while some are left, the
// next commit returns more.
void HistoryStore::ReturnFreePages() {
  if (db_.Number("PRAGMA freelist_count") == 0) return;
  db_.Execute("PRAGMA incremental_vacuum(" + std::to_string(kPagesReturnedPerStep) + ")");
  rows_left_ = rows_left_ || db_.Number("PRAGMA freelist_count") > 0;
}

void HistoryStore::StoreAlarm(const AlarmRow& row) {
  db_.Cached(
         "INSERT INTO alarm_changes"
         " (time, device_id, id, alarm_id, name, text, level, state, alarm_seq)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .Bind(1, seconds_of_text(row.time))
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, row.id)
      .Bind(4, row.alarm_id)
      .Bind(5, row.name)
      .Bind(6, row.text)
      .Bind(7, static_cast<long long>(row.level))
      .Bind(8, std::string_view(row.raised ? "raised" : "cleared"))
      .Bind(9, static_cast<long long>(row.seq))
      .Run();
}

void HistoryStore::StoreAnalog(const AnalogRow& row) {
  const long long signal = SignalId(row.alarm_id, row.name);
  db_.Cached(
         "INSERT INTO analog_values (time, device_id, signal, value, report)"
         " VALUES (?, ?, ?, ?, ?)")
      .Bind(1, seconds_of_text(row.time))
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, signal)
      .Bind(4, row.value)
      .Bind(5, static_cast<long long>(row.report))
      .Run();
}

void HistoryStore::StoreCommunication(const CommunicationRow& row) {
  db_.Cached(
         "INSERT INTO communication_events (time, device_id, state, reason)"
         " VALUES (?, ?, ?, ?)")
      .Bind(1, seconds_of_text(row.time))
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, std::string_view(row.online ? "online" : "offline"))
      .Bind(4, row.reason)
      .Run();
}

void HistoryStore::StoreCommand(const CommandRow& row) {
  db_.Cached(
         "INSERT INTO commands (time, device_id, command, outcome, acknowledged)"
         " VALUES (?, ?, ?, ?, ?)")
      .Bind(1, seconds_of_text(row.time))
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, row.command)
      .Bind(4, row.outcome)
      .Bind(5, static_cast<long long>(row.acknowledged))
      .Run();
}

std::vector<AlarmRow> HistoryStore::ActiveAlarms() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Statement rows(db_.handle(),
                 "SELECT time, device_id, id, alarm_id, name, text, level, alarm_seq, state"
                 " FROM alarm_changes WHERE alarm_seq IS NOT NULL ORDER BY seq");
  using Key = std::tuple<unsigned, std::string, std::string, unsigned>;
  std::map<Key, AlarmRow> latest;
  while (rows.Next()) {
    AlarmRow row{time_text(time_of(rows.Integer(0))),
                 static_cast<unsigned>(rows.Integer(1)),
                 rows.Text(2),
                 rows.Text(3),
                 rows.Text(4),
                 rows.Text(5),
                 static_cast<int>(rows.Integer(6)),
                 static_cast<unsigned>(rows.Integer(7)),
                 rows.Text(8) == "raised"};
    latest[Key{row.device_id, row.id, row.alarm_id, row.seq}] = std::move(row);
  }
  std::vector<AlarmRow> active;
  for (auto& [key, row] : latest)
    if (row.raised) active.push_back(std::move(row));
  return active;
}

}  // namespace controller
