#include "controller/outputs/history_readers.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <cmath>
#include <deque>
#include <ostream>
#include <queue>
#include <stdexcept>
#include <string_view>

#include "controller/json_line.h"
#include "controller/local_time.h"
#include "controller/outputs/history_cycles.h"
#include "controller/outputs/history_derived.h"
#include "controller/outputs/history_schema.h"
#include "controller/shortest_number.h"
#include "controller/startup_error.h"
#include "host/runtime/tracing_services.h"

namespace controller {

using history::BlockRebuilder;
using history::seconds_of;
using history::time_of;
using history::time_text;
using sqlite::Database;
using sqlite::Statement;

namespace {

// A time the history holds, as the printout shows it: ISO 8601 with offset
// and milliseconds in JSON, else as a person reads it.
std::string printed_time(const LocalTime& time, bool json) {
  return json ? iso_time_text(time) : readable_time_text(time);
}

void print_block(const LocalTime& time, const std::optional<long long>& data_id,
                 long long device_id, std::optional<std::string_view> block, bool json,
                 std::ostream& out) {
  if (json) {
    Json::Value record;
    record["kind"] = "block";
    record["time"] = printed_time(time, true);
    record["data_id"] = data_id ? Json::Value(Json::Int64(*data_id)) : Json::Value();
    record["device_id"] = Json::Int64(device_id);
    record["length"] = block ? Json::Value(Json::UInt64(block->size())) : Json::Value();
    record["block"] = block ? Json::Value(host::hex(block->data(), block->size())) : Json::Value();
    out << json_line(record) << '\n';
    return;
  }
  out << printed_time(time, false) << "  device " << device_id << "  block";
  if (data_id) out << " " << *data_id;
  if (block)
    out << ", " << block->size() << " bytes\n";
  else
    out << ", not readable: its keyframe is gone\n";
}

// A file of version 0, never opened by a newer controller.
void print_whole_blocks(Database& db, bool json, std::ostream& out) {
  if (!db.HasTable("blocks")) return;
  Statement rows(db.handle(), "SELECT time, data_id, device_id, block FROM blocks ORDER BY seq");
  while (rows.Next()) {
    const std::optional<long long> data_id =
        rows.IsNull(1) ? std::nullopt : std::optional<long long>(rows.Integer(1));
    print_block(boost::posix_time::from_iso_extended_string(rows.Text(0)), data_id, rows.Integer(2),
                rows.BlobView(3), json, out);
  }
}

// Every unit's rows, merged in the order they were stored: the table is
// ordered by unit, each unit's rows one range of it.
void print_cycles(Database& db, int version, bool json, std::ostream& out) {
  if (!db.HasTable("cycles")) return;
  std::vector<std::unique_ptr<Statement>> units;
  {
    Statement ids(db.handle(), "SELECT DISTINCT device_id FROM cycles ORDER BY device_id");
    while (ids.Next()) {
      units.push_back(std::make_unique<Statement>(
          db.handle(),
          "SELECT seq, device_id, time, data_id, length, change FROM cycles"
          " WHERE device_id = ? ORDER BY seq"));
      units.back()->Bind(1, ids.Integer(0));
    }
  }
  // The units' next rows, the earliest first.
  using Next = std::pair<long long, std::size_t>;
  std::priority_queue<Next, std::vector<Next>, std::greater<Next>> next;
  for (std::size_t i = 0; i < units.size(); ++i)
    if (units[i]->Next()) next.push({units[i]->Integer(0), i});
  BlockRebuilder blocks(history::coding_of(version));
  while (!next.empty()) {
    const std::size_t unit = next.top().second;
    next.pop();
    Statement& rows = *units[unit];
    const auto device_id = static_cast<unsigned>(rows.Integer(1));
    const long long time = rows.Integer(2);
    const std::optional<long long> data_id =
        rows.IsNull(3) ? std::nullopt : std::optional<long long>(rows.Integer(3));
    const std::optional<std::string_view> block =
        blocks.Next(device_id, time, !rows.IsNull(4), rows.BlobView(5));
    print_block(time_of(time), data_id, device_id, block, json, out);
    if (rows.Next()) next.push({rows.Integer(0), unit});
  }
}

// The rows of each event table as this file's layout keeps them, each a
// query whose columns are those of its comment, the time in seconds; empty
// for a table the file lacks.
struct EventTables {
  std::string alarms;         // time, device_id, id, alarm_id, name, text, level, state, alarm_seq
  std::string analog;         // time, device_id, alarm_id, name, value, report
  std::string communication;  // time, device_id, state, reason
  std::string commands;       // time, device_id, command, outcome, acknowledged
};

EventTables event_tables(Database& db, int version) {
  // Before layout 2 a time was ISO 8601 text.
  const std::string time = version >= 2 ? "time" : "CAST(strftime('%s', time) AS INTEGER) AS time";
  EventTables tables;
  const std::string alarm_seq = db.HasColumn("alarm_changes", "alarm_seq") ? "alarm_seq" : "NULL";
  tables.alarms = "SELECT seq, " + time + ", device_id, id, alarm_id, name, text, level, state, " +
                  alarm_seq + " AS alarm_seq FROM alarm_changes";
  tables.analog =
      version >= 2
          ? "SELECT a.seq AS seq, a.time AS time, a.device_id AS device_id, s.alarm_id AS alarm_id,"
            " s.name AS name, a.value AS value, a.report AS report"
            " FROM analog_values AS a JOIN signals AS s ON s.id = a.signal"
          : "SELECT seq, " + time +
                ", device_id, alarm_id, name, value, kind = 'report' AS report FROM analog_values";
  if (db.HasTable("communication_events"))
    tables.communication =
        "SELECT seq, " + time + ", device_id, state, reason FROM communication_events";
  if (db.HasTable("commands"))
    tables.commands =
        "SELECT seq, " + time + ", device_id, command, outcome, acknowledged FROM commands";
  return tables;
}

// The query's rows in the range, oldest first: `columns` of `table` (from
// event_tables) whose unit and time fit ?1 to ?3 (bind_range).
std::string in_range(const std::string& columns, const std::string& table) {
  // A null ?1 takes the rows of every unit, and both time limits are inclusive. The numbered form
  // lets ?1 stand twice and be bound once. seq must be a column of `table` even though `columns`
  // need not name it.
  return "SELECT " + columns + " FROM (" + table +
         ") WHERE (?1 IS NULL OR device_id = ?1) AND time >= ?2 AND time <= ?3 ORDER BY seq";
}

// Every row of the table, oldest first.
std::string all_rows(const std::string& columns, const std::string& table) {
  return "SELECT " + columns + " FROM (" + table + ") ORDER BY seq";
}

// The members every kind of event row starts with: its kind, time and unit,
// the row's first two columns.
Json::Value event_record(const char* kind, const Statement& rows) {
  // Works only for a query that selects time and device_id first, in that order; event_line relies
  // on the same.
  Json::Value record;
  record["kind"] = kind;
  record["time"] = printed_time(time_of(rows.Integer(0)), true);
  record["device_id"] = Json::Int64(rows.Integer(1));
  return record;
}

// The readable line's start for the same two columns.
std::ostream& event_line(std::ostream& out, const Statement& rows) {
  return out << printed_time(time_of(rows.Integer(0)), false) << "  device " << rows.Integer(1);
}

void print_alarms(Database& db, const EventTables& tables, bool json, std::ostream& out) {
  Statement rows(
      db.handle(),
      all_rows("time, device_id, id, alarm_id, name, text, level, state", tables.alarms).c_str());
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

// The analog values of a range, each oldest first: the stored rows and the
// checked values derived from the blocks (history_derived.h), merged as
// they are read, so that a history of any length is read in little memory.
class AnalogValues {
 public:
  AnalogValues(Database& db, const EventTables& tables, int version,
               std::optional<unsigned> device_id, long long from, long long to, bool reports_only)
      : coding_(history::coding_of(version)),
        from_(from),
        to_(to),
        stored_(db.handle(),
                in_range("time, device_id, alarm_id, name, value, report",
                         reports_only ? "SELECT * FROM (" + tables.analog + ") WHERE report = 1"
                                      : tables.analog)
                    .c_str()) {
    if (device_id)
      stored_.Bind(1, static_cast<long long>(*device_id));
    else
      stored_.BindNull(1);
    stored_.Bind(2, from).Bind(3, to);
    // Layout 4 was the first to derive checked values from the blocks.
    if (version >= 4 && !reports_only) OpenRuns(db, device_id);
  }

  bool Next(AnalogRow& row) {
    if (!stored_taken_ && !stored_done_) {
      stored_done_ = !stored_.Next();
      if (!stored_done_)
        stored_row_ = {
            stored_.Integer(0),
            {time_text(time_of(stored_.Integer(0))), static_cast<unsigned>(stored_.Integer(1)),
             stored_.Text(2), stored_.Text(3), stored_.Real(4), stored_.Integer(5) != 0}};
      stored_taken_ = !stored_done_;
    }
    Derived* first = nullptr;
    for (auto& unit : units_)
      if (unit->Fill(from_, to_) && (first == nullptr || Earlier(*unit, *first)))
        first = unit.get();
    const bool stored_first =
        stored_taken_ && (first == nullptr || stored_row_.time < first->ready.front().time ||
                          (stored_row_.time == first->ready.front().time &&
                           stored_row_.row.device_id < first->device_id));
    if (stored_first) {
      row = std::move(stored_row_.row);
      stored_taken_ = false;
      return true;
    }
    if (first == nullptr) return false;
    row = std::move(first->ready.front().row);
    first->ready.pop_front();
    return true;
  }

 private:
  struct Timed {
    long long time = 0;
    AnalogRow row;
  };
  struct Run {
    std::string alarm_id;
    std::string name;
    const kivrel::snapshot::Row* row;
    long long from_seq;
    long long to_seq;
    std::optional<double> last;
  };
  // One unit's derived values, read block by block.
  struct Derived {
    Derived(unsigned unit, history::Coding coding) : device_id(unit), rebuilt(coding) {}
    unsigned device_id;
    std::vector<Run> runs;
    std::unique_ptr<Statement> blocks;
    BlockRebuilder rebuilt;
    std::deque<Timed> ready;
    bool done = false;

    // Whether a value is ready; reads blocks until one is or none are left.
    bool Fill(long long from, long long to) {
      while (ready.empty() && !done) {
        if (!blocks->Next()) {
          done = true;
          break;
        }
        const long long seq = blocks->Integer(0);
        const long long time = blocks->Integer(1);
        const auto block = rebuilt.Next(device_id, time, !blocks->IsNull(2), blocks->BlobView(3));
        if (!block) continue;
        bool later = false;
        for (Run& run : runs) {
          later = later || run.to_seq >= seq;
          if (seq < run.from_seq || seq > run.to_seq || run.row == nullptr) continue;
          const auto change =
              history::derived_change(run.last, history::block_value(*block, *run.row));
          if (!change) continue;
          run.last = change;
          if (time >= from && time <= to)
            ready.push_back(
                {time,
                 {time_text(time_of(time)), device_id, run.alarm_id, run.name, *change, false}});
        }
        done = !later;
      }
      return !ready.empty();
    }
  };

  // Both queues must hold a value, which a true result of Fill ensures.
  static bool Earlier(const Derived& a, const Derived& b) {
    const long long ta = a.ready.front().time;
    const long long tb = b.ready.front().time;
    return ta < tb || (ta == tb && a.device_id < b.device_id);
  }

  void OpenRuns(Database& db, std::optional<unsigned> device_id) {
    Statement runs(
        db.handle(),
        "SELECT d.device_id, s.alarm_id, s.name, d.from_seq, coalesce(d.to_seq, ?2)"
        " FROM derived_values AS d JOIN signals AS s ON s.id = d.signal"
        " WHERE ?1 IS NULL OR d.device_id = ?1 ORDER BY d.device_id, d.from_seq, d.signal");
    if (device_id)
      runs.Bind(1, static_cast<long long>(*device_id));
    else
      runs.BindNull(1);
    runs.Bind(2, LLONG_MAX);
    while (runs.Next()) {
      const auto unit = static_cast<unsigned>(runs.Integer(0));
      if (units_.empty() || units_.back()->device_id != unit) {
        units_.push_back(std::make_unique<Derived>(unit, coding_));
      }
      const std::string name = runs.Text(2);
      units_.back()->runs.push_back({runs.Text(1), name, history::catalogue_row_named(name),
                                     runs.Integer(3), runs.Integer(4), std::nullopt});
    }
    for (auto& unit : units_) {
      const long long first = unit->runs.front().from_seq;
      Statement keyframe(db.handle(),
                         "SELECT max(seq) FROM cycles WHERE device_id = ? AND seq <= ?"
                         " AND length IS NOT NULL");
      keyframe.Bind(1, static_cast<long long>(unit->device_id)).Bind(2, first);
      const long long from_seq =
          keyframe.Next() && !keyframe.IsNull(0) ? keyframe.Integer(0) : first;
      unit->blocks = std::make_unique<Statement>(db.handle(),
                                                 "SELECT seq, time, length, change FROM cycles "
                                                 "WHERE device_id = ? AND seq >= ? ORDER BY seq");
      unit->blocks->Bind(1, static_cast<long long>(unit->device_id)).Bind(2, from_seq);
    }
  }

  history::Coding coding_;
  long long from_;
  long long to_;
  Statement stored_;
  // True while stored_row_ holds a row that was read but not given out.
  bool stored_taken_ = false;
  bool stored_done_ = false;
  Timed stored_row_;
  std::vector<std::unique_ptr<Derived>> units_;
};

void print_analog(Database& db, const EventTables& tables, int version, bool json,
                  std::ostream& out) {
  AnalogValues values(db, tables, version, std::nullopt, LLONG_MIN, LLONG_MAX, false);
  for (AnalogRow row; values.Next(row);) {
    const LocalTime time = boost::posix_time::from_iso_extended_string(row.time);
    if (json) {
      Json::Value record;
      record["kind"] = row.report ? "analog_report" : "analog_value";
      record["time"] = printed_time(time, true);
      record["device_id"] = Json::Int64(row.device_id);
      record["alarm_id"] = row.alarm_id;
      record["name"] = row.name;
      record["value"] = row.value;
      out << json_line(record) << '\n';
    } else {
      out << printed_time(time, false) << "  device " << row.device_id << "  analog "
          << (row.report ? "report" : "value") << ": " << row.alarm_id << " " << row.name << " = "
          << shortest_text(row.value) << '\n';
    }
  }
}

void print_communication(Database& db, const EventTables& tables, bool json, std::ostream& out) {
  // The file lacks the table, so there is nothing to print.
  if (tables.communication.empty()) return;
  Statement rows(db.handle(),
                 all_rows("time, device_id, state, reason", tables.communication).c_str());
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

void print_commands(Database& db, const EventTables& tables, bool json, std::ostream& out) {
  if (tables.commands.empty()) return;
  Statement rows(
      db.handle(),
      all_rows("time, device_id, command, outcome, acknowledged", tables.commands).c_str());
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
  int version = 0;
  Database db = history::open_for_reading(path, version);
  try {
    const EventTables tables = event_tables(db, version);
    print_whole_blocks(db, json, out);
    print_cycles(db, version, json, out);
    print_alarms(db, tables, json, out);
    print_analog(db, tables, version, json, out);
    print_communication(db, tables, json, out);
    print_commands(db, tables, json, out);
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
}

std::optional<std::string> stored_block(const std::string& path, unsigned device_id,
                                        const LocalTime& time) {
  int version = 0;
  Database db = history::open_for_reading(path, version);
  try {
    return history::block_at(db, history::coding_of(version), device_id, seconds_of(time));
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
}

namespace {

// The rows of "blocks" (a file of version 0, its times text) in a range,
// its three parameters from ?1.
std::string in_text_range(const char* select, const char* order) {
  // Compares the times as text, which sorts ISO times of one form correctly. An empty limit leaves
  // that side open. `order` is put after the conditions as it is, so it may also hold a GROUP BY.
  return std::string(select) +
         " WHERE (?1 IS NULL OR device_id = ?1) AND (?2 = '' OR time >= ?2)"
         " AND (?3 = '' OR time <= ?3) " +
         order;
}

void bind_text_range(Statement& statement, const HistoryRange& range) {
  if (range.device_id)
    statement.Bind(1, static_cast<long long>(*range.device_id));
  else
    statement.BindNull(1);
  statement.Bind(2, std::string_view(range.from)).Bind(3, std::string_view(range.to));
}

// ?1 to ?3 of in_range.
void bind_range(Statement& statement, const HistoryRange& range, long long from, long long to) {
  if (range.device_id)
    statement.Bind(1, static_cast<long long>(*range.device_id));
  else
    statement.BindNull(1);
  statement.Bind(2, from).Bind(3, to);
}

// `none` stands in for an empty text, so the caller chooses which way a missing limit is open. A
// text that is not a time throws.
long long seconds_of_text(const std::string& text, long long none) {
  return text.empty() ? none : seconds_of(boost::posix_time::from_iso_extended_string(text));
}

std::string row_error(const std::string& path, long long row, const std::string& why) {
  return "history " + path + ": row " + std::to_string(row) + ": " + why;
}

// Where a unit's blocks from `from` on are rebuilt from: its last keyframe
// at or before that time, else its first one; none when it has none.
std::optional<long long> keyframe_from(Database& db, unsigned device_id, long long from) {
  const std::optional<long long> keyframe = history::keyframe_at(db, device_id, from);
  return keyframe ? keyframe : history::first_keyframe(db, device_id);
}

// Gives `visit` the row number of each of the unit's rows in the range,
// read from keyframe_from on up to the first keyframe later than the range,
// until it returns false.
template <typename Visit>
void each_row_in(Database& db, unsigned device_id, long long from, long long to, Visit&& visit) {
  const std::optional<long long> keyframe = keyframe_from(db, device_id, from);
  if (!keyframe) return;
  Statement& rows = db.Cached(
      "SELECT seq, time, length IS NOT NULL FROM cycles WHERE device_id = ? AND seq >= ?"
      " ORDER BY seq");
  rows.Bind(1, static_cast<long long>(device_id)).Bind(2, *keyframe);
  while (rows.Next()) {
    const long long time = rows.Integer(1);
    if (rows.Integer(2) != 0 && rows.Integer(0) != *keyframe && time > to) break;
    if (time >= from && time <= to && !visit(rows.Integer(0))) break;
  }
  rows.Rewind();
}

// The units of the cycles table, each found by one step of its key.
std::vector<unsigned> units_of_cycles(Database& db) {
  std::vector<unsigned> units;
  Statement& next = db.Cached("SELECT min(device_id) FROM cycles WHERE device_id > ?");
  for (long long after = -1;; after = units.back()) {
    next.Bind(1, after);
    if (!next.Next() || next.IsNull(0)) break;
    units.push_back(static_cast<unsigned>(next.Integer(0)));
    next.Rewind();
  }
  next.Rewind();
  return units;
}

}  // namespace

// The rows of one unit's blocks: in a file of version 0 each whole, else
// from the unit's last keyframe at or before the range on, rebuilt in turn.
class HistoryBlocks::Rows {
 public:
  Rows(Database& db, const char* sql, int version)
      : statement(db.handle(), sql), rebuilt(history::coding_of(version)) {}
  Statement statement;
  BlockRebuilder rebuilt;
  long long first = 0;  // the keyframe the rows are rebuilt from
};

// open_for_reading sets version_ while db_ is being initialised, so version_ has to be declared
// before db_; otherwise an initialiser of its own would run later and overwrite the number.
HistoryBlocks::HistoryBlocks(const std::string& path, const HistoryRange& range)
    : path_(path), range_(range), db_(history::open_for_reading(path, version_)) {
  // Catches std::exception, since Boost reports a bad month or day as an out_of_range, which is no
  // runtime_error.
  try {
    from_ = seconds_of_text(range.from, LLONG_MIN);
    to_ = seconds_of_text(range.to, LLONG_MAX);
  } catch (const std::exception& error) {
    throw StartupError("history " + path + ": a time of the range: " + error.what());
  }
}

// Defined here because destroying rows_ needs the complete type Rows.
HistoryBlocks::~HistoryBlocks() = default;

std::vector<unsigned> HistoryBlocks::units_in_range() {
  return range_.device_id ? std::vector<unsigned>{*range_.device_id} : units_of_cycles(db_);
}

long long HistoryBlocks::Count() {
  try {
    if (version_ == 0) {
      Statement count(db_.handle(), in_text_range("SELECT count(*) FROM blocks", "").c_str());
      bind_text_range(count, range_);
      return count.Next() ? count.Integer(0) : 0;
    }
    long long count = 0;
    for (unsigned device_id : units_in_range())
      each_row_in(db_, device_id, from_, to_, [&count](long long) {
        ++count;
        return true;
      });
    return count;
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path_ + ": " + error.what());
  }
}

std::vector<unsigned> HistoryBlocks::Units() {
  std::vector<unsigned> units;
  try {
    if (version_ == 0) {
      Statement rows(db_.handle(), in_text_range("SELECT device_id FROM blocks",
                                                 "GROUP BY device_id ORDER BY min(seq)")
                                       .c_str());
      bind_text_range(rows, range_);
      while (rows.Next()) units.push_back(static_cast<unsigned>(rows.Integer(0)));
      return units;
    }
    std::vector<std::pair<long long, unsigned>> firsts;
    for (unsigned device_id : units_in_range())
      each_row_in(db_, device_id, from_, to_, [&](long long first) {
        firsts.emplace_back(first, device_id);
        return false;
      });
    std::sort(firsts.begin(), firsts.end());
    for (const auto& [first, device_id] : firsts) units.push_back(device_id);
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
            db_,
            in_text_range("SELECT seq, time, data_id, device_id, block FROM blocks", "ORDER BY seq")
                .c_str(),
            version_);
        bind_text_range(rows_->statement, range_);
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
      const std::optional<long long> keyframe = keyframe_from(db_, *range_.device_id, from_);
      if (!keyframe) return false;
      rows_ = std::make_unique<Rows>(db_,
                                     "SELECT seq, time, data_id, length, change FROM cycles"
                                     " WHERE device_id = ? AND seq >= ? ORDER BY seq",
                                     version_);
      rows_->statement.Bind(1, device_id).Bind(2, *keyframe);
      rows_->first = *keyframe;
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
      // The rows after a keyframe later than the range are later still.
      if (whole && row != rows_->first && time > to_) return false;
      const auto block = rows_->rebuilt.Next(static_cast<unsigned>(device_id), time, whole, stored);
      if (!block)
        throw StartupError(row_error(path_, row, "its change does not fit the block before it"));
      if (time < from_ || time > to_) continue;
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

namespace {

Database open_summaries(const std::string& path, int& version) {
  Database db = history::open_for_reading(path, version);
  // Layout 2 was the first with summaries.
  if (version < 2)
    throw StartupError("history " + path + ": layout " + std::to_string(version) +
                       " holds no summaries; the controller brings it to layout " +
                       std::to_string(history::kSchemaVersion) + " when it opens it");
  return db;
}

}  // namespace

HistorySummaries::HistorySummaries(const std::string& path)
    : path_(path), db_(open_summaries(path, version_)) {}

std::vector<history::StoredSummary> HistorySummaries::Read(history::Resolution resolution,
                                                           unsigned device_id,
                                                           const LocalTime& from,
                                                           const LocalTime& to) {
  try {
    return history::read_summaries(db_, resolution, device_id, seconds_of(from), seconds_of(to));
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path_ + ": " + error.what());
  }
}

history::StoredSummary HistorySummaries::Unsummarized(unsigned device_id) {
  history::StoredSummary tail;
  try {
    const auto unit = static_cast<long long>(device_id);
    Statement& last = db_.Cached(
        "SELECT last_seq FROM summary_minutes WHERE device_id = ? ORDER BY start DESC LIMIT 1");
    last.Bind(1, unit);
    const long long after = last.Next() && !last.IsNull(0) ? last.Integer(0) : 0;
    last.Rewind();
    Statement& keyframe = db_.Cached(
        "SELECT max(seq) FROM cycles WHERE device_id = ?1 AND length IS NOT NULL"
        " AND seq <= (SELECT min(seq) FROM cycles WHERE device_id = ?1 AND seq > ?2)");
    keyframe.Bind(1, unit).Bind(2, after);
    const long long from = keyframe.Next() && !keyframe.IsNull(0) ? keyframe.Integer(0) : -1;
    keyframe.Rewind();
    if (from < 0) return tail;
    Statement& rows = db_.Cached(
        "SELECT seq, time, length, change FROM cycles WHERE device_id = ? AND seq >= ? ORDER BY "
        "seq");
    rows.Bind(1, unit).Bind(2, from);
    BlockRebuilder blocks(history::coding_of(version_));
    while (rows.Next()) {
      const auto block = blocks.Next(device_id, rows.Integer(1), !rows.IsNull(2), rows.BlobView(3));
      if (!block || rows.Integer(0) <= after) continue;
      if (tail.summary.empty()) tail.start = rows.Integer(1);
      tail.summary.Add(rows.Integer(0), *block);
    }
    rows.Rewind();
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path_ + ": " + error.what());
  }
  return tail;
}

namespace {

// The range's times in seconds; throws StartupError naming the file.
std::pair<long long, long long> seconds_of_range(const std::string& path,
                                                 const HistoryRange& range) {
  try {
    return {seconds_of_text(range.from, LLONG_MIN), seconds_of_text(range.to, LLONG_MAX)};
  } catch (const std::exception& error) {
    throw StartupError("history " + path + ": a time of the range: " + error.what());
  }
}

}  // namespace

std::vector<AlarmRow> stored_alarm_changes(const std::string& path, const HistoryRange& range) {
  const auto [from, to] = seconds_of_range(path, range);
  int version = 0;
  Database db = history::open_for_reading(path, version);
  std::vector<AlarmRow> changes;
  try {
    Statement rows(db.handle(),
                   in_range("time, device_id, id, alarm_id, name, text, level, alarm_seq, state",
                            event_tables(db, version).alarms)
                       .c_str());
    bind_range(rows, range, from, to);
    while (rows.Next())
      changes.push_back({time_text(time_of(rows.Integer(0))),
                         static_cast<unsigned>(rows.Integer(1)), rows.Text(2), rows.Text(3),
                         rows.Text(4), rows.Text(5), static_cast<int>(rows.Integer(6)),
                         static_cast<unsigned>(rows.Integer(7)), rows.Text(8) == "raised"});
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
  return changes;
}

namespace {

std::vector<AnalogRow> stored_analog(const std::string& path, const HistoryRange& range,
                                     bool reports_only) {
  const auto [from, to] = seconds_of_range(path, range);
  int version = 0;
  Database db = history::open_for_reading(path, version);
  std::vector<AnalogRow> values;
  try {
    AnalogValues rows(db, event_tables(db, version), version, range.device_id, from, to,
                      reports_only);
    for (AnalogRow row; rows.Next(row);) values.push_back(std::move(row));
  } catch (const std::runtime_error& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
  return values;
}

}  // namespace

// Gives the checked values, stored and derived, and the reports as well, told apart by
// AnalogRow::report.
std::vector<AnalogRow> stored_analog_values(const std::string& path, const HistoryRange& range) {
  return stored_analog(path, range, false);
}

// Reads stored rows only; no block is rebuilt for it.
std::vector<AnalogRow> stored_analog_reports(const std::string& path, const HistoryRange& range) {
  return stored_analog(path, range, true);
}

}  // namespace controller
