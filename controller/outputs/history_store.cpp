#include "controller/outputs/history_store.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <tuple>
#include <ostream>
#include <stdexcept>

#include "controller/json_line.h"
#include "controller/startup_error.h"
#include "host/runtime/tracing_services.h"

namespace controller {

namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS blocks ("
    " seq INTEGER PRIMARY KEY, time TEXT NOT NULL, data_id INTEGER,"
    " device_id INTEGER NOT NULL, block BLOB NOT NULL)",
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

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, const std::string& text) {
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& BindBlob(int index, const std::string& bytes) {
    check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, long long number) {
    check(sqlite3_bind_int64(statement_, index, number));
    return *this;
  }
  Statement& Bind(int index, double number) {
    check(sqlite3_bind_double(statement_, index, number));
    return *this;
  }
  Statement& BindNull(int index) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
  }
  void Run() {
    if (sqlite3_step(statement_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // Steps to the next row; false at the end.
  bool Next() {
    const int status = sqlite3_step(statement_);
    if (status != SQLITE_ROW && status != SQLITE_DONE)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return status == SQLITE_ROW;
  }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  long long Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  std::string Blob(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int length = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr ? std::string()
                            : std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

 private:
  void check(int status) {
    if (status != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

void execute(sqlite3* db, const char* sql) { Statement(db, sql).Run(); }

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

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

}  // namespace

HistoryStore::HistoryStore(const std::string& path)
    : db_(open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
  try {
    // journal_mode answers with a row, so it is stepped, not run.
    Statement wal(db_, "PRAGMA journal_mode=WAL");
    wal.Next();
    execute(db_, "PRAGMA synchronous=NORMAL");
    for (const char* table : kSchema) execute(db_, table);
    add_alarm_numbers(db_);
  } catch (const std::runtime_error& error) {
    sqlite3_close(db_);
    throw StartupError("history " + path + ": " + error.what());
  }
}

HistoryStore::~HistoryStore() { sqlite3_close(db_); }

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
    throw;
  }
}

void HistoryStore::StoreBlock(const BlockRow& row) {
  Statement insert(db_, "INSERT INTO blocks (time, data_id, device_id, block) VALUES (?, ?, ?, ?)");
  insert.Bind(1, row.time);
  if (row.data_id < 0) insert.BindNull(2);
  else insert.Bind(2, static_cast<long long>(row.data_id));
  insert.Bind(3, static_cast<long long>(row.device_id)).BindBlob(4, row.bytes).Run();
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

void print_blocks(sqlite3* db, bool json, std::ostream& out) {
  Statement rows(db, "SELECT time, data_id, device_id, block FROM blocks ORDER BY seq");
  while (rows.Next()) {
    const std::string block = rows.Blob(3);
    if (json) {
      Json::Value record;
      record["kind"] = "block";
      record["time"] = rows.Text(0);
      record["data_id"] = rows.IsNull(1) ? Json::Value() : Json::Value(Json::Int64(rows.Integer(1)));
      record["device_id"] = Json::Int64(rows.Integer(2));
      record["length"] = Json::UInt64(block.size());
      record["block"] = host::hex(block.data(), block.size());
      out << json_line(record) << '\n';
    } else {
      out << rows.Text(0) << "  device " << rows.Integer(2) << "  block";
      if (!rows.IsNull(1)) out << " " << rows.Integer(1);
      out << ", " << block.size() << " bytes\n";
    }
  }
}

void print_alarms(sqlite3* db, bool json, std::ostream& out) {
  Statement rows(db,
                 "SELECT time, device_id, id, alarm_id, name, text, level, state"
                 " FROM alarm_changes ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record;
      record["kind"] = "alarm";
      record["time"] = rows.Text(0);
      record["device_id"] = Json::Int64(rows.Integer(1));
      record["id"] = rows.Text(2);
      record["alarm_id"] = rows.Text(3);
      record["name"] = rows.Text(4);
      record["text"] = rows.Text(5);
      record["level"] = Json::Int64(rows.Integer(6));
      record["state"] = rows.Text(7);
      out << json_line(record) << '\n';
    } else {
      out << rows.Text(0) << "  device " << rows.Integer(1) << "  alarm " << rows.Text(7)
          << ": " << rows.Text(2) << " " << rows.Text(3) << " " << rows.Text(4) << " \""
          << rows.Text(5) << "\" level " << rows.Integer(6) << '\n';
    }
  }
}

void print_analog(sqlite3* db, bool json, std::ostream& out) {
  Statement rows(db,
                 "SELECT time, device_id, alarm_id, name, value, kind"
                 " FROM analog_values ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record;
      record["kind"] = rows.Text(5) == "report" ? "analog_report" : "analog_value";
      record["time"] = rows.Text(0);
      record["device_id"] = Json::Int64(rows.Integer(1));
      record["alarm_id"] = rows.Text(2);
      record["name"] = rows.Text(3);
      record["value"] = rows.Real(4);
      out << json_line(record) << '\n';
    } else {
      out << rows.Text(0) << "  device " << rows.Integer(1) << "  analog " << rows.Text(5)
          << ": " << rows.Text(2) << " " << rows.Text(3) << " = " << rows.Real(4) << '\n';
    }
  }
}

// A history written before the table existed has none.
bool has_table(sqlite3* db, const char* name) {
  Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  query.Bind(1, std::string(name));
  return query.Next();
}

void print_communication(sqlite3* db, bool json, std::ostream& out) {
  if (!has_table(db, "communication_events")) return;
  Statement rows(db,
                 "SELECT time, device_id, state, reason FROM communication_events ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record;
      record["kind"] = "communication";
      record["time"] = rows.Text(0);
      record["device_id"] = Json::Int64(rows.Integer(1));
      record["state"] = rows.Text(2);
      record["reason"] = rows.Text(3);
      out << json_line(record) << '\n';
    } else {
      out << rows.Text(0) << "  device " << rows.Integer(1) << "  " << rows.Text(2) << ": "
          << rows.Text(3) << '\n';
    }
  }
}

void print_commands(sqlite3* db, bool json, std::ostream& out) {
  if (!has_table(db, "commands")) return;
  Statement rows(db,
                 "SELECT time, device_id, command, outcome, acknowledged FROM commands ORDER BY seq");
  while (rows.Next()) {
    if (json) {
      Json::Value record;
      record["kind"] = "command";
      record["time"] = rows.Text(0);
      record["device_id"] = Json::Int64(rows.Integer(1));
      record["command"] = rows.Text(2);
      record["outcome"] = rows.Text(3);
      record["acknowledged"] = rows.Integer(4) != 0;
      out << json_line(record) << '\n';
    } else {
      out << rows.Text(0) << "  device " << rows.Integer(1) << "  command \"" << rows.Text(2)
          << "\": " << rows.Text(3) << '\n';
    }
  }
}

}  // namespace

void print_history(const std::string& path, bool json, std::ostream& out) {
  const std::unique_ptr<sqlite3, DatabaseCloser> db(open_database(path, SQLITE_OPEN_READONLY));
  try {
    print_blocks(db.get(), json, out);
    print_alarms(db.get(), json, out);
    print_analog(db.get(), json, out);
    print_communication(db.get(), json, out);
    print_commands(db.get(), json, out);
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
}

}  // namespace controller
