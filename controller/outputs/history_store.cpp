#include "controller/outputs/history_store.h"

#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "controller/json_line.h"
#include "controller/outputs/block_change.h"
#include "controller/sqlite/statement.h"
#include "controller/startup_error.h"
#include "host/runtime/tracing_services.h"

namespace controller {

using sqlite::Statement;

namespace {

// The version of the layout below, in PRAGMA user_version. Version 0 is a
// file from before it: its blocks whole, one row each, in "blocks".
constexpr int kSchemaVersion = 1;

// Cycles: one row per stored block, "time" its local time in seconds since
// 1970-01-01 (counted as if it were UTC). A keyframe row holds the whole
// block and its length; any other row only the change from the unit's
// previous block (none when it differed only in its time stamp), and no
// length.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS cycles ("
    " seq INTEGER PRIMARY KEY, device_id INTEGER NOT NULL, time INTEGER NOT NULL,"
    " data_id INTEGER, length INTEGER, change BLOB)",
    "CREATE TABLE IF NOT EXISTS alarm_changes ("
    " seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id INTEGER NOT NULL,"
    " id TEXT NOT NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL,"
    " level INTEGER NOT NULL, state TEXT NOT NULL CHECK (state IN ('raised', 'cleared')),"
    " alarm_seq INTEGER)",
    "CREATE TABLE IF NOT EXISTS analog_values ("
    " seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id INTEGER NOT NULL,"
    " alarm_id TEXT NOT NULL, name TEXT NOT NULL, value REAL NOT NULL,"
    " kind TEXT NOT NULL CHECK (kind IN ('value', 'report')))",
    "CREATE TABLE IF NOT EXISTS communication_events ("
    " seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id INTEGER NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('online', 'offline')), reason TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS commands ("
    " seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id INTEGER NOT NULL,"
    " command TEXT NOT NULL, outcome TEXT NOT NULL, acknowledged INTEGER NOT NULL)",
};

// For a unit's rows over a time range (the history's readers and pages),
// for finding a unit's keyframes, and for the alarms still raised.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS cycles_by_unit_time ON cycles (device_id, time)",
    "CREATE INDEX IF NOT EXISTS cycles_keyframes ON cycles (device_id, seq)"
    " WHERE length IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS alarm_changes_by_unit_time ON alarm_changes (device_id, time)",
    "CREATE INDEX IF NOT EXISTS alarm_changes_by_alarm"
    " ON alarm_changes (device_id, id, alarm_id, alarm_seq)",
    "CREATE INDEX IF NOT EXISTS analog_values_by_unit_time ON analog_values (device_id, time)",
    "CREATE INDEX IF NOT EXISTS communication_events_by_unit_time"
    " ON communication_events (device_id, time)",
    "CREATE INDEX IF NOT EXISTS commands_by_unit_time ON commands (device_id, time)",
};

// The tables whose old rows --history-keep deletes by their time text.
constexpr const char* kTimedTables[] = {"alarm_changes", "analog_values",
                                        "communication_events", "commands"};

// Rows deleted at a time: the transaction stays short, polling goes on.
constexpr int kDeletedPerBatch = 500;

void execute(sqlite3* db, const char* sql) { Statement(db, sql).Run(); }

const LocalTime kEpoch(boost::gregorian::date(1970, 1, 1));

long long seconds_of(const LocalTime& time) { return (time - kEpoch).total_seconds(); }
LocalTime time_of(long long seconds) { return kEpoch + boost::posix_time::seconds(seconds); }

std::string time_text(const LocalTime& time) {
  return boost::posix_time::to_iso_extended_string(time);
}

// A history written before the table existed has none.
bool has_table(sqlite3* db, const char* name) {
  Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  query.Bind(1, std::string_view(name));
  return query.Next();
}

int schema_version(sqlite3* db) {
  Statement version(db, "PRAGMA user_version");
  return version.Next() ? static_cast<int>(version.Integer(0)) : 0;
}

sqlite3* open_database(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    const std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StartupError("history " + path + ": " + why);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
  Statement columns(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (columns.Next())
    if (columns.Text(1) == column) return true;
  return false;
}

// A history written before alarms kept their running number gets the column;
// its older rows have none.
void add_alarm_numbers(sqlite3* db) {
  if (!has_column(db, "alarm_changes", "alarm_seq"))
    execute(db, "ALTER TABLE alarm_changes ADD COLUMN alarm_seq INTEGER");
}

constexpr const char* kInsertCycle =
    "INSERT INTO cycles (device_id, time, data_id, length, change) VALUES (?, ?, ?, ?, ?)";

// Stores a block: whole when the unit has no previous block here, when its
// length changed, when time went back, or when the last whole one is a
// keyframe interval old; otherwise as its change from the previous block.
void store_cycle(Statement& insert, StoredUnit& unit, unsigned device_id, long long time,
                 int data_id, std::string_view block, long long keyframe_seconds,
                 std::string& change) {
  const bool keyframe = !unit.known || unit.previous.size() != block.size() ||
                        time < unit.keyframe_time || time - unit.keyframe_time >= keyframe_seconds;
  insert.Bind(1, static_cast<long long>(device_id)).Bind(2, time);
  if (data_id < 0) insert.BindNull(3);
  else insert.Bind(3, static_cast<long long>(data_id));
  if (keyframe) {
    insert.Bind(4, static_cast<long long>(block.size())).BindBlob(5, block);
    unit.keyframe_time = time;
  } else {
    expect_time_stamp(unit.previous, time_of(time));
    encode_change(unit.previous, block, change);
    insert.BindNull(4);
    if (change.empty()) insert.BindNull(5);
    else insert.BindBlob(5, change);
  }
  insert.Run();
  unit.previous.assign(block.data(), block.size());
  unit.known = true;
}

// A file of version 0 holds every block whole in "blocks": they move to
// "cycles" as the controller would have stored them.
void move_whole_blocks(sqlite3* db, long long keyframe_seconds) {
  if (!has_table(db, "blocks")) return;
  Statement old(db, "SELECT time, data_id, device_id, block FROM blocks ORDER BY seq");
  Statement insert(db, kInsertCycle);
  std::map<unsigned, StoredUnit> units;
  std::string change;
  while (old.Next()) {
    const auto device_id = static_cast<unsigned>(old.Integer(2));
    const long long time = seconds_of(boost::posix_time::from_iso_extended_string(old.Text(0)));
    const int data_id = old.IsNull(1) ? -1 : static_cast<int>(old.Integer(1));
    store_cycle(insert, units[device_id], device_id, time, data_id, old.BlobView(3),
                keyframe_seconds, change);
  }
  execute(db, "DROP TABLE blocks");
}

// Brings a file of an older layout to this one, in one transaction.
void upgrade(sqlite3* db, long long keyframe_seconds) {
  const int version = schema_version(db);
  if (version > kSchemaVersion)
    throw std::runtime_error("written by a newer kivrel-host (layout " + std::to_string(version) +
                             ")");
  execute(db, "BEGIN IMMEDIATE");
  try {
    for (const char* table : kSchema) execute(db, table);
    add_alarm_numbers(db);
    if (version < 1) move_whole_blocks(db, keyframe_seconds);
    for (const char* index : kIndexes) execute(db, index);
    execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    execute(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The blocks of the cycles table, rebuilt in the order they were stored.
class BlockRebuilder {
 public:
  // The row's block; none when it cannot be rebuilt (its keyframe is gone).
  std::optional<std::string_view> Next(unsigned device_id, long long time, bool keyframe,
                                       std::string_view stored) {
    auto& [known, block] = units_[device_id];
    if (keyframe) {
      block.assign(stored.data(), stored.size());
      known = true;
    } else if (known) {
      expect_time_stamp(block, time_of(time));
      known = apply_change(block, stored);
    }
    if (!known) return std::nullopt;
    return std::string_view(block);
  }

 private:
  std::map<unsigned, std::pair<bool, std::string>> units_;
};

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

}  // namespace

HistoryStore::HistoryStore(const std::string& path, HistorySettings settings)
    : db_(open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)),
      keyframe_seconds_(std::llround(settings.keyframe_minutes * 60)),
      keep_seconds_(settings.keep_days ? std::optional<long long>(std::llround(*settings.keep_days * 86400))
                                       : std::nullopt) {
  try {
    // journal_mode answers with a row, so it is stepped, not run.
    Statement(db_, "PRAGMA journal_mode=WAL").Next();
    execute(db_, "PRAGMA synchronous=NORMAL");
    upgrade(db_, keyframe_seconds_);
    insert_cycle_ = std::make_unique<Statement>(db_, kInsertCycle);
  } catch (const std::exception& error) {
    sqlite3_close(db_);
    throw StartupError("history " + path + ": " + error.what());
  }
}

HistoryStore::~HistoryStore() {
  insert_cycle_.reset();
  sqlite3_close(db_);
}

void HistoryStore::Commit(const CycleRows& rows) {
  if (rows.empty()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  execute(db_, "BEGIN IMMEDIATE");
  try {
    for (const auto& row : rows.blocks) StoreBlock(row);
    for (const auto& row : rows.alarms) StoreAlarm(row);
    for (const auto& row : rows.analog) StoreAnalog(row);
    for (const auto& row : rows.communication) StoreCommunication(row);
    for (const auto& row : rows.commands) StoreCommand(row);
    execute(db_, "COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // What the file holds of each unit is no longer known here: the next
    // block of each is stored whole.
    for (auto& [device_id, unit] : units_) unit.known = false;
    throw;
  }
  if (!rows.blocks.empty()) DeleteOldRows(seconds_of(rows.blocks.back().time));
}

void HistoryStore::StoreBlock(const BlockRow& row) {
  store_cycle(*insert_cycle_, units_[row.device_id], row.device_id, seconds_of(row.time),
              row.data_id, row.bytes, keyframe_seconds_, change_);
}

// One small batch of each table at a time, at most once a minute unless
// rows are left over: each is a short transaction of its own.
void HistoryStore::DeleteOldRows(long long now) {
  if (!keep_seconds_ || (now < next_deletion_ && !rows_left_)) return;
  next_deletion_ = now + 60;
  const long long cutoff = now - *keep_seconds_;
  const std::string cutoff_text = time_text(time_of(cutoff));
  rows_left_ = false;
  execute(db_, "BEGIN IMMEDIATE");
  try {
    for (const char* table : kTimedTables) {
      // The last change of each alarm stays: it says whether the alarm is raised.
      const std::string kept = std::string(table) == "alarm_changes"
                                   ? " AND seq NOT IN (SELECT max(seq) FROM alarm_changes"
                                     " GROUP BY device_id, id, alarm_id, alarm_seq)"
                                   : "";
      Statement batch(db_, ("DELETE FROM " + std::string(table) + " WHERE seq IN (SELECT seq FROM " +
                            table + " WHERE time < ?" + kept + " ORDER BY seq LIMIT " +
                            std::to_string(kDeletedPerBatch) + ")")
                               .c_str());
      batch.Bind(1, std::string_view(cutoff_text)).Run();
      rows_left_ = rows_left_ || batch.Changes() == kDeletedPerBatch;
    }
    DeleteOldCycles(cutoff);
    execute(db_, "COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// A unit's rows before its last keyframe at or before the cutoff: every
// later row is rebuilt from that keyframe on.
void HistoryStore::DeleteOldCycles(long long cutoff) {
  Statement units(db_, "SELECT DISTINCT device_id FROM cycles WHERE length IS NOT NULL");
  std::vector<long long> device_ids;
  while (units.Next()) device_ids.push_back(units.Integer(0));
  for (const long long device_id : device_ids) {
    Statement keyframe(db_,
                       "SELECT max(seq) FROM cycles"
                       " WHERE device_id = ? AND length IS NOT NULL AND time <= ?");
    keyframe.Bind(1, device_id).Bind(2, cutoff);
    if (!keyframe.Next() || keyframe.IsNull(0)) continue;
    const long long first_kept = keyframe.Integer(0);
    keyframe.Rewind();
    Statement batch(db_, ("DELETE FROM cycles WHERE seq IN (SELECT seq FROM cycles"
                          " WHERE device_id = ? AND seq < ? ORDER BY seq LIMIT " +
                          std::to_string(kDeletedPerBatch) + ")")
                             .c_str());
    batch.Bind(1, device_id).Bind(2, first_kept).Run();
    rows_left_ = rows_left_ || batch.Changes() == kDeletedPerBatch;
  }
}

void HistoryStore::StoreAlarm(const AlarmRow& row) {
  Statement(db_,
            "INSERT INTO alarm_changes"
            " (time, device_id, id, alarm_id, name, text, level, state, alarm_seq)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .Bind(1, row.time)
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, row.id)
      .Bind(4, row.alarm_id)
      .Bind(5, row.name)
      .Bind(6, row.text)
      .Bind(7, static_cast<long long>(row.level))
      .Bind(8, std::string(row.raised ? "raised" : "cleared"))
      .Bind(9, static_cast<long long>(row.seq))
      .Run();
}

void HistoryStore::StoreAnalog(const AnalogRow& row) {
  Statement(db_,
            "INSERT INTO analog_values (time, device_id, alarm_id, name, value, kind)"
            " VALUES (?, ?, ?, ?, ?, ?)")
      .Bind(1, row.time)
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, row.alarm_id)
      .Bind(4, row.name)
      .Bind(5, row.value)
      .Bind(6, std::string(row.report ? "report" : "value"))
      .Run();
}

void HistoryStore::StoreCommunication(const CommunicationRow& row) {
  Statement(db_,
            "INSERT INTO communication_events (time, device_id, state, reason)"
            " VALUES (?, ?, ?, ?)")
      .Bind(1, row.time)
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, std::string(row.online ? "online" : "offline"))
      .Bind(4, row.reason)
      .Run();
}

std::vector<AlarmRow> HistoryStore::ActiveAlarms() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Statement rows(db_,
                 "SELECT time, device_id, id, alarm_id, name, text, level, alarm_seq, state"
                 " FROM alarm_changes WHERE alarm_seq IS NOT NULL ORDER BY seq");
  using Key = std::tuple<unsigned, std::string, std::string, unsigned>;
  std::map<Key, AlarmRow> latest;
  while (rows.Next()) {
    AlarmRow row{rows.Text(0),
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

void HistoryStore::StoreCommand(const CommandRow& row) {
  Statement(db_,
            "INSERT INTO commands (time, device_id, command, outcome, acknowledged)"
            " VALUES (?, ?, ?, ?, ?)")
      .Bind(1, row.time)
      .Bind(2, static_cast<long long>(row.device_id))
      .Bind(3, row.command)
      .Bind(4, row.outcome)
      .Bind(5, static_cast<long long>(row.acknowledged))
      .Run();
}

namespace {

void print_block(const std::string& time, const std::optional<long long>& data_id,
                 long long device_id, std::optional<std::string_view> block, bool json,
                 std::ostream& out) {
  if (json) {
    Json::Value record;
    record["kind"] = "block";
    record["time"] = time;
    record["data_id"] = data_id ? Json::Value(Json::Int64(*data_id)) : Json::Value();
    record["device_id"] = Json::Int64(device_id);
    record["length"] = block ? Json::Value(Json::UInt64(block->size())) : Json::Value();
    record["block"] = block ? Json::Value(host::hex(block->data(), block->size())) : Json::Value();
    out << json_line(record) << '\n';
    return;
  }
  out << time << "  device " << device_id << "  block";
  if (data_id) out << " " << *data_id;
  if (block) out << ", " << block->size() << " bytes\n";
  else out << ", not readable: its keyframe is gone\n";
}

// A file of version 0, never opened by a newer controller.
void print_whole_blocks(sqlite3* db, bool json, std::ostream& out) {
  if (!has_table(db, "blocks")) return;
  Statement rows(db, "SELECT time, data_id, device_id, block FROM blocks ORDER BY seq");
  while (rows.Next()) {
    const std::optional<long long> data_id =
        rows.IsNull(1) ? std::nullopt : std::optional<long long>(rows.Integer(1));
    print_block(rows.Text(0), data_id, rows.Integer(2), rows.BlobView(3), json, out);
  }
}

void print_cycles(sqlite3* db, bool json, std::ostream& out) {
  if (!has_table(db, "cycles")) return;
  Statement rows(db, "SELECT device_id, time, data_id, length, change FROM cycles ORDER BY seq");
  BlockRebuilder blocks;
  while (rows.Next()) {
    const auto device_id = static_cast<unsigned>(rows.Integer(0));
    const long long time = rows.Integer(1);
    const std::optional<long long> data_id =
        rows.IsNull(2) ? std::nullopt : std::optional<long long>(rows.Integer(2));
    const std::optional<std::string_view> block =
        blocks.Next(device_id, time, !rows.IsNull(3), rows.BlobView(4));
    print_block(time_text(time_of(time)), data_id, device_id, block, json, out);
  }
}

// The members every kind of event row starts with: its kind, time and unit,
// the row's first two columns.
Json::Value event_record(const char* kind, const Statement& rows) {
  Json::Value record;
  record["kind"] = kind;
  record["time"] = rows.Text(0);
  record["device_id"] = Json::Int64(rows.Integer(1));
  return record;
}

// The readable line's start for the same two columns.
std::ostream& event_line(std::ostream& out, const Statement& rows) {
  return out << rows.Text(0) << "  device " << rows.Integer(1);
}

void print_alarms(sqlite3* db, bool json, std::ostream& out) {
  Statement rows(db,
                 "SELECT time, device_id, id, alarm_id, name, text, level, state"
                 " FROM alarm_changes ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record = event_record("alarm", rows);
      record["id"] = rows.Text(2);
      record["alarm_id"] = rows.Text(3);
      record["name"] = rows.Text(4);
      record["text"] = rows.Text(5);
      record["level"] = Json::Int64(rows.Integer(6));
      record["state"] = rows.Text(7);
      out << json_line(record) << '\n';
    } else {
      event_line(out, rows) << "  alarm " << rows.Text(7) << ": " << rows.Text(2) << " "
                            << rows.Text(3) << " " << rows.Text(4) << " \"" << rows.Text(5)
                            << "\" level " << rows.Integer(6) << '\n';
    }
  }
}

void print_analog(sqlite3* db, bool json, std::ostream& out) {
  Statement rows(db,
                 "SELECT time, device_id, alarm_id, name, value, kind"
                 " FROM analog_values ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record = event_record(rows.Text(5) == "report" ? "analog_report" : "analog_value", rows);
      record["alarm_id"] = rows.Text(2);
      record["name"] = rows.Text(3);
      record["value"] = rows.Real(4);
      out << json_line(record) << '\n';
    } else {
      event_line(out, rows) << "  analog " << rows.Text(5) << ": " << rows.Text(2) << " "
                            << rows.Text(3) << " = " << rows.Real(4) << '\n';
    }
  }
}

void print_communication(sqlite3* db, bool json, std::ostream& out) {
  if (!has_table(db, "communication_events")) return;
  Statement rows(db,
                 "SELECT time, device_id, state, reason FROM communication_events ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record = event_record("communication", rows);
      record["state"] = rows.Text(2);
      record["reason"] = rows.Text(3);
      out << json_line(record) << '\n';
    } else {
      event_line(out, rows) << "  " << rows.Text(2) << ": " << rows.Text(3) << '\n';
    }
  }
}

void print_commands(sqlite3* db, bool json, std::ostream& out) {
  if (!has_table(db, "commands")) return;
  Statement rows(db,
                 "SELECT time, device_id, command, outcome, acknowledged FROM commands ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record = event_record("command", rows);
      record["command"] = rows.Text(2);
      record["outcome"] = rows.Text(3);
      record["acknowledged"] = rows.Integer(4) != 0;
      out << json_line(record) << '\n';
    } else {
      event_line(out, rows) << "  command \"" << rows.Text(2) << "\": " << rows.Text(3) << '\n';
    }
  }
}

}  // namespace

void print_history(const std::string& path, bool json, std::ostream& out) {
  const std::unique_ptr<sqlite3, DatabaseCloser> db(open_database(path, SQLITE_OPEN_READONLY));
  try {
    print_whole_blocks(db.get(), json, out);
    print_cycles(db.get(), json, out);
    print_alarms(db.get(), json, out);
    print_analog(db.get(), json, out);
    print_communication(db.get(), json, out);
    print_commands(db.get(), json, out);
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
}

std::optional<std::string> stored_block(const std::string& path, unsigned device_id,
                                        const LocalTime& time) {
  const std::unique_ptr<sqlite3, DatabaseCloser> db(open_database(path, SQLITE_OPEN_READONLY));
  try {
    const long long at = seconds_of(time);
    Statement target(db.get(),
                     "SELECT seq FROM cycles WHERE device_id = ? AND time <= ?"
                     " ORDER BY time DESC, seq DESC LIMIT 1");
    target.Bind(1, static_cast<long long>(device_id)).Bind(2, at);
    if (!target.Next()) return std::nullopt;
    const long long last = target.Integer(0);
    Statement keyframe(db.get(),
                       "SELECT max(seq) FROM cycles"
                       " WHERE device_id = ? AND seq <= ? AND length IS NOT NULL");
    keyframe.Bind(1, static_cast<long long>(device_id)).Bind(2, last);
    if (!keyframe.Next() || keyframe.IsNull(0)) return std::nullopt;
    Statement rows(db.get(),
                   "SELECT time, length, change FROM cycles"
                   " WHERE device_id = ? AND seq >= ? AND seq <= ? ORDER BY seq");
    rows.Bind(1, static_cast<long long>(device_id)).Bind(2, keyframe.Integer(0)).Bind(3, last);
    BlockRebuilder blocks;
    std::optional<std::string_view> block;
    while (rows.Next()) block = blocks.Next(device_id, rows.Integer(0), !rows.IsNull(1), rows.BlobView(2));
    if (!block) return std::nullopt;
    return std::string(*block);
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
}

}  // namespace controller

namespace controller {

namespace {

// The rows of a table with a text time in a range, its three parameters
// from ?1.
std::string in_range(const char* select, const char* order) {
  return std::string(select) +
         " WHERE (?1 IS NULL OR device_id = ?1) AND (?2 = '' OR time >= ?2)"
         " AND (?3 = '' OR time <= ?3) " +
         order;
}

void bind_range(Statement& statement, const HistoryRange& range) {
  if (range.device_id) statement.Bind(1, static_cast<long long>(*range.device_id));
  else statement.BindNull(1);
  statement.Bind(2, std::string_view(range.from)).Bind(3, std::string_view(range.to));
}

long long seconds_of_text(const std::string& text, long long none) {
  return text.empty() ? none : seconds_of(boost::posix_time::from_iso_extended_string(text));
}

// Opens a history for reading; throws StartupError for a file that is not
// one, or of a layout not read here.
sqlite3* open_history(const std::string& path, int& version) {
  sqlite3* db = open_database(path, SQLITE_OPEN_READONLY);
  std::string why;
  try {
    version = schema_version(db);
    const char* blocks = version == 0 ? "blocks" : "cycles";
    if (version < 0 || version > kSchemaVersion)
      why = "schema version " + std::to_string(version) + ", this program reads versions 0 to " +
            std::to_string(kSchemaVersion);
    else if (!has_table(db, blocks) || !has_table(db, "alarm_changes") ||
             !has_table(db, "analog_values"))
      why = std::string("not a history: it has no table of ") + blocks;
  } catch (const std::runtime_error& error) {
    why = error.what();
  }
  if (why.empty()) return db;
  sqlite3_close(db);
  throw StartupError("history " + path + ": " + why);
}

std::string row_error(const std::string& path, long long row, const std::string& why) {
  return "history " + path + ": row " + std::to_string(row) + ": " + why;
}

}  // namespace

// The rows of one unit's blocks: in a file of version 0 each whole, else
// from the unit's last keyframe at or before the range on, rebuilt in turn.
class HistoryBlocks::Rows {
 public:
  Rows(sqlite3* db, const char* sql) : statement(db, sql) {}
  Statement statement;
  BlockRebuilder rebuilt;
  long long first = 0;  // the first row of the range
};

HistoryBlocks::HistoryBlocks(const std::string& path, const HistoryRange& range)
    : path_(path), range_(range), db_(open_history(path, version_)) {
  try {
    from_ = seconds_of_text(range.from, LLONG_MIN);
    to_ = seconds_of_text(range.to, LLONG_MAX);
  } catch (const std::exception& error) {
    sqlite3_close(db_);
    throw StartupError("history " + path + ": a time of the range: " + error.what());
  }
}

HistoryBlocks::~HistoryBlocks() {
  rows_.reset();
  sqlite3_close(db_);
}

long long HistoryBlocks::Count() {
  try {
    if (version_ == 0) {
      Statement count(db_, in_range("SELECT count(*) FROM blocks", "").c_str());
      bind_range(count, range_);
      return count.Next() ? count.Integer(0) : 0;
    }
    Statement count(db_,
                    "SELECT count(*) FROM cycles WHERE (?1 IS NULL OR device_id = ?1)"
                    " AND time >= ?2 AND time <= ?3");
    if (range_.device_id) count.Bind(1, static_cast<long long>(*range_.device_id));
    else count.BindNull(1);
    count.Bind(2, from_).Bind(3, to_);
    return count.Next() ? count.Integer(0) : 0;
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path_ + ": " + error.what());
  }
}

std::vector<unsigned> HistoryBlocks::Units() {
  std::vector<unsigned> units;
  try {
    const bool whole = version_ == 0;
    Statement rows(db_, whole ? in_range("SELECT device_id FROM blocks",
                                         "GROUP BY device_id ORDER BY min(seq)")
                                    .c_str()
                              : "SELECT device_id FROM cycles WHERE (?1 IS NULL OR device_id = ?1)"
                                " AND time >= ?2 AND time <= ?3"
                                " GROUP BY device_id ORDER BY min(seq)");
    if (whole) {
      bind_range(rows, range_);
    } else {
      if (range_.device_id) rows.Bind(1, static_cast<long long>(*range_.device_id));
      else rows.BindNull(1);
      rows.Bind(2, from_).Bind(3, to_);
    }
    while (rows.Next()) units.push_back(static_cast<unsigned>(rows.Integer(0)));
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path_ + ": " + error.what());
  }
  return units;
}

bool HistoryBlocks::Next(ReadBlock& read) {
  if (!range_.device_id) throw std::logic_error("the blocks of one unit are read in turn");
  const auto device_id = static_cast<long long>(*range_.device_id);
  try {
    if (version_ == 0) {
      if (!rows_) {
        rows_ = std::make_unique<Rows>(
            db_, in_range("SELECT seq, time, data_id, device_id, block FROM blocks", "ORDER BY seq")
                     .c_str());
        bind_range(rows_->statement, range_);
      }
      Statement& rows = rows_->statement;
      if (!rows.Next()) return false;
      read.row = rows.Integer(0);
      try {
        read.block.time = boost::posix_time::from_iso_extended_string(rows.Text(1));
      } catch (const std::exception&) {
        throw StartupError(row_error(path_, read.row, "\"" + rows.Text(1) + "\" is not a time"));
      }
      read.block.data_id = rows.IsNull(2) ? -1 : static_cast<int>(rows.Integer(2));
      read.block.device_id = static_cast<unsigned>(rows.Integer(3));
      read.block.bytes = rows.Blob(4);
      return true;
    }
    if (!rows_) {
      Statement first(db_,
                      "SELECT min(seq) FROM cycles WHERE device_id = ? AND time >= ? AND time <= ?");
      first.Bind(1, device_id).Bind(2, from_).Bind(3, to_);
      if (!first.Next() || first.IsNull(0)) return false;
      Statement keyframe(db_,
                         "SELECT max(seq) FROM cycles"
                         " WHERE device_id = ? AND seq <= ? AND length IS NOT NULL");
      keyframe.Bind(1, device_id).Bind(2, first.Integer(0));
      if (!keyframe.Next() || keyframe.IsNull(0))
        throw StartupError(row_error(path_, first.Integer(0), "no whole block stored before it"));
      rows_ = std::make_unique<Rows>(db_,
                                     "SELECT seq, time, data_id, length, change FROM cycles"
                                     " WHERE device_id = ? AND seq >= ? ORDER BY seq");
      rows_->statement.Bind(1, device_id).Bind(2, keyframe.Integer(0));
      rows_->first = first.Integer(0);
    }
    Statement& rows = rows_->statement;
    while (rows.Next()) {
      const long long row = rows.Integer(0);
      const long long time = rows.Integer(1);
      const bool whole = !rows.IsNull(3);
      const std::string_view stored = rows.BlobView(4);
      if (whole && rows.Integer(3) != static_cast<long long>(stored.size()))
        throw StartupError(row_error(path_, row,
                                     "a whole block of " + std::to_string(stored.size()) +
                                         " bytes where " + std::to_string(rows.Integer(3)) +
                                         " were stored"));
      const auto block =
          rows_->rebuilt.Next(static_cast<unsigned>(device_id), time, whole, stored);
      if (!block)
        throw StartupError(row_error(path_, row, "its change does not fit the block before it"));
      if (row < rows_->first || time < from_ || time > to_) continue;
      read.row = row;
      read.block.time = time_of(time);
      read.block.data_id = rows.IsNull(2) ? -1 : static_cast<int>(rows.Integer(2));
      read.block.device_id = static_cast<unsigned>(device_id);
      read.block.bytes.assign(block->data(), block->size());
      return true;
    }
    return false;
  } catch (const StartupError&) {
    throw;
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path_ + ": " + error.what());
  }
}

std::vector<AlarmRow> stored_alarm_changes(const std::string& path, const HistoryRange& range) {
  int version = 0;
  const std::unique_ptr<sqlite3, DatabaseCloser> db(open_history(path, version));
  std::vector<AlarmRow> changes;
  try {
    Statement rows(db.get(),
                   in_range("SELECT time, device_id, id, alarm_id, name, text, level, alarm_seq,"
                            " state FROM alarm_changes",
                            "ORDER BY seq")
                       .c_str());
    bind_range(rows, range);
    while (rows.Next())
      changes.push_back({rows.Text(0), static_cast<unsigned>(rows.Integer(1)), rows.Text(2),
                         rows.Text(3), rows.Text(4), rows.Text(5),
                         static_cast<int>(rows.Integer(6)), static_cast<unsigned>(rows.Integer(7)),
                         rows.Text(8) == "raised"});
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
  return changes;
}

std::vector<AnalogRow> stored_analog_values(const std::string& path, const HistoryRange& range) {
  int version = 0;
  const std::unique_ptr<sqlite3, DatabaseCloser> db(open_history(path, version));
  std::vector<AnalogRow> values;
  try {
    Statement rows(db.get(),
                   in_range("SELECT time, device_id, alarm_id, name, value, kind FROM analog_values",
                            "ORDER BY seq")
                       .c_str());
    bind_range(rows, range);
    while (rows.Next())
      values.push_back({rows.Text(0), static_cast<unsigned>(rows.Integer(1)), rows.Text(2),
                        rows.Text(3), rows.Real(4), rows.Text(5) == "report"});
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
  return values;
}

}  // namespace controller
