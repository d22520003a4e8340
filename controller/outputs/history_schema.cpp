#include "controller/outputs/history_schema.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>

#include "controller/log.h"
#include "controller/outputs/history_cycles.h"
#include "controller/outputs/history_summary.h"
#include "controller/startup_error.h"

namespace controller::history {

using sqlite::Database;
using sqlite::Statement;

namespace {

// Every time is an integer: local time in seconds since 1970-01-01,
// counted as if it were UTC. Cycles: one row per stored block, ordered by
// unit and row, so a unit's rows are one range without an index of their
// own (see history_cycles.h). Analog values name their signal by its row in
// "signals", each alarm id and name stored once; the checked values the
// blocks hold are runs in "derived_values" (history_derived.h). The
// summaries: see history_summary.h.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS alarm_changes ("
    " seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, device_id INTEGER NOT NULL,"
    " id TEXT NOT NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL,"
    " level INTEGER NOT NULL, state TEXT NOT NULL CHECK (state IN ('raised', 'cleared')),"
    " alarm_seq INTEGER)",
    "CREATE TABLE IF NOT EXISTS signals ("
    " id INTEGER PRIMARY KEY, alarm_id TEXT NOT NULL, name TEXT NOT NULL,"
    " UNIQUE (alarm_id, name))",
    "CREATE TABLE IF NOT EXISTS analog_values ("
    " seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, device_id INTEGER NOT NULL,"
    " signal INTEGER NOT NULL REFERENCES signals (id), value REAL NOT NULL,"
    " report INTEGER NOT NULL CHECK (report IN (0, 1)))",
    "CREATE TABLE IF NOT EXISTS communication_events ("
    " seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, device_id INTEGER NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('online', 'offline')), reason TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS commands ("
    " seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, device_id INTEGER NOT NULL,"
    " command TEXT NOT NULL, outcome TEXT NOT NULL, acknowledged INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS derived_values ("
    " device_id INTEGER NOT NULL, signal INTEGER NOT NULL REFERENCES signals (id),"
    " from_seq INTEGER NOT NULL, to_seq INTEGER, PRIMARY KEY (device_id, from_seq, signal))"
    " WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS summary_minutes ("
    " device_id INTEGER NOT NULL, start INTEGER NOT NULL, first_seq INTEGER NOT NULL,"
    " last_seq INTEGER NOT NULL, summary BLOB NOT NULL, PRIMARY KEY (device_id, start))"
    " WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS summary_hours ("
    " device_id INTEGER NOT NULL, start INTEGER NOT NULL, first_seq INTEGER NOT NULL,"
    " last_seq INTEGER NOT NULL, summary BLOB NOT NULL, PRIMARY KEY (device_id, start))"
    " WITHOUT ROWID",
};

// For a unit's events over a time range, and for the alarms still raised.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS alarm_changes_by_unit_time ON alarm_changes (device_id, time)",
    "CREATE INDEX IF NOT EXISTS alarm_changes_by_alarm"
    " ON alarm_changes (device_id, id, alarm_id, alarm_seq)",
    "CREATE INDEX IF NOT EXISTS analog_values_by_unit_time ON analog_values (device_id, time)",
    "CREATE INDEX IF NOT EXISTS communication_events_by_unit_time"
    " ON communication_events (device_id, time)",
    "CREATE INDEX IF NOT EXISTS commands_by_unit_time ON commands (device_id, time)",
};

// A time text of layout 1 as the seconds of this one.
#define SECONDS_OF_TEXT "CAST(strftime('%s', time) AS INTEGER)"

// Layout 1 kept the times of its event tables as text, and each analog
// value's alarm id and name: its tables move aside, and their rows come
// back in this layout's form.
constexpr const char* kFromLayout1[] = {
    "ALTER TABLE alarm_changes RENAME TO old_alarm_changes",
    "ALTER TABLE analog_values RENAME TO old_analog_values",
    "ALTER TABLE communication_events RENAME TO old_communication_events",
    "ALTER TABLE commands RENAME TO old_commands",
};
constexpr const char* kFromLayout1Rows[] = {
    "INSERT INTO alarm_changes SELECT seq, " SECONDS_OF_TEXT
    ", device_id, id, alarm_id, name,"
    " text, level, state, alarm_seq FROM old_alarm_changes",
    "INSERT OR IGNORE INTO signals (alarm_id, name)"
    " SELECT alarm_id, name FROM old_analog_values ORDER BY seq",
    "INSERT INTO analog_values SELECT old.seq, CAST(strftime('%s', old.time) AS INTEGER),"
    " old.device_id, signals.id, old.value, old.kind = 'report'"
    " FROM old_analog_values AS old JOIN signals USING (alarm_id, name)",
    "INSERT INTO communication_events SELECT seq, " SECONDS_OF_TEXT
    ", device_id, state, reason"
    " FROM old_communication_events",
    "INSERT INTO commands SELECT seq, " SECONDS_OF_TEXT
    ", device_id, command, outcome,"
    " acknowledged FROM old_commands",
    "DROP TABLE old_alarm_changes",
    "DROP TABLE old_analog_values",
    "DROP TABLE old_communication_events",
    "DROP TABLE old_commands",
};
#undef SECONDS_OF_TEXT

// PRAGMA auto_vacuum's number for INCREMENTAL.
constexpr long long kIncrementalVacuum = 2;

const LocalTime kEpoch(boost::gregorian::date(1970, 1, 1));

// A history written before alarms kept their running number gets the column;
// its older rows have none.
void add_alarm_numbers(Database& db) {
  if (!db.HasColumn("alarm_changes", "alarm_seq"))
    db.Execute("ALTER TABLE alarm_changes ADD COLUMN alarm_seq INTEGER");
}

// A file of version 0 may lack the tables of communication events and
// commands: they are made in layout 1's form to be moved like the others.
void ensure_layout1_tables(Database& db) {
  db.Execute(
      "CREATE TABLE IF NOT EXISTS communication_events ("
      " seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id INTEGER NOT NULL,"
      " state TEXT NOT NULL, reason TEXT NOT NULL)");
  db.Execute(
      "CREATE TABLE IF NOT EXISTS commands ("
      " seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id INTEGER NOT NULL,"
      " command TEXT NOT NULL, outcome TEXT NOT NULL, acknowledged INTEGER NOT NULL)");
}

// A file of version 0 holds every block whole in "blocks": they move to
// "cycles" as the controller would have stored them.
void move_whole_blocks(Database& db, long long keyframe_seconds) {
  if (!db.HasTable("blocks")) return;
  Statement old(db.handle(),
                "SELECT seq, time, data_id, device_id, block FROM blocks ORDER BY seq");
  Statement insert(db.handle(), kInsertCycle);
  std::map<unsigned, StoredUnit> units;
  std::string change;
  while (old.Next()) {
    const auto device_id = static_cast<unsigned>(old.Integer(3));
    const long long time = seconds_of(boost::posix_time::from_iso_extended_string(old.Text(1)));
    const int data_id = old.IsNull(2) ? -1 : static_cast<int>(old.Integer(2));
    store_cycle(insert, Coding::kBits, units[device_id], device_id, old.Integer(0), time, data_id,
                old.BlobView(4), keyframe_seconds, change);
  }
  db.Execute("DROP TABLE blocks");
}

// Layouts 1 to 4 kept the cycles in the order they were stored, found by
// unit through an index, each change as runs. Such a file keeps them until
// they are recoded (history_recoder.h): the file stays of layout 4 and
// its cycles table as it was meanwhile.
constexpr const char* kLayout4Cycles[] = {
    "DROP INDEX IF EXISTS cycles_by_unit_time",
    "CREATE INDEX IF NOT EXISTS cycles_by_unit"
    " ON cycles (device_id, seq)",
    "CREATE INDEX IF NOT EXISTS cycles_keyframes ON cycles (device_id, seq)"
    " WHERE length IS NOT NULL",
};

// Brings a file of an older layout to this one, in one transaction; its
// cycles, when it has some, only to layout 4, to be recoded.
void upgrade(Database& db, const std::string& path, long long keyframe_seconds) {
  const int version = db.UserVersion();
  if (version > kSchemaVersion)
    throw std::runtime_error("written by a newer kivrel-host (layout " + std::to_string(version) +
                             ")");
  if (version == kSchemaVersion) {
    // A file of this layout written before its keyframes' times had an
    // index gets it: one pass over the table, once.
    create_cycles(db, "cycles");
    return;
  }
  db.Transaction([&] {
    const bool has_events = version < 2 && db.HasTable("alarm_changes");
    if (has_events) {
      add_alarm_numbers(db);
      ensure_layout1_tables(db);
      for (const char* step : kFromLayout1) db.Execute(step);
    }
    const bool recoded = version >= 1 && db.HasTable("cycles");
    if (recoded) {
      for (const char* step : kLayout4Cycles) db.Execute(step);
      if (!db.HasTable(kRecodedCycles))
        log::info("history " + path + ": its blocks are brought to layout " +
                  std::to_string(kSchemaVersion) + " while it is written");
      create_cycles(db, kRecodedCycles);
    } else {
      create_cycles(db, "cycles");
    }
    for (const char* table : kSchema) db.Execute(table);
    if (has_events)
      for (const char* step : kFromLayout1Rows) db.Execute(step);
    if (version < 1) move_whole_blocks(db, keyframe_seconds);
    for (const char* index : kIndexes) db.Execute(index);
    db.SetUserVersion(recoded ? 4 : kSchemaVersion);
  });
  // Pages freed by --history-keep go back to the file system in small
  // steps: a file is rebuilt once in that mode (at once when it is new).
  if (db.Number("PRAGMA auto_vacuum") != kIncrementalVacuum)
    db.Execute("PRAGMA auto_vacuum = INCREMENTAL; VACUUM");
}

}  // namespace

void create_cycles(Database& db, const char* table) {
  const std::string name = table;
  db.Execute("CREATE TABLE IF NOT EXISTS " + name +
             " (device_id INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL,"
             " data_id INTEGER, length INTEGER, change BLOB, PRIMARY KEY (device_id, seq))"
             " WITHOUT ROWID");
  db.Execute("CREATE INDEX IF NOT EXISTS keyframes_by_unit ON " + name +
             " (device_id, seq) WHERE length IS NOT NULL");
  db.Execute("CREATE INDEX IF NOT EXISTS keyframes_by_time ON " + name +
             " (device_id, time) WHERE length IS NOT NULL");
}

long long seconds_of(const LocalTime& time) { return (time - kEpoch).total_seconds(); }
LocalTime time_of(long long seconds) { return kEpoch + boost::posix_time::seconds(seconds); }

std::string time_text(const LocalTime& time) {
  return boost::posix_time::to_iso_extended_string(time);
}

long long seconds_of_text(const std::string& text) {
  try {
    return seconds_of(boost::posix_time::from_iso_extended_string(text));
  } catch (const std::exception&) {
    throw std::runtime_error("\"" + text + "\" is not a time");
  }
}

Database open_for_writing(const std::string& path, long long keyframe_seconds) {
  try {
    Database db(path, Database::Access::kWrite);
    upgrade(db, path, keyframe_seconds);
    db.Transaction([&] { summarize_the_rest(db); });
    return db;
  } catch (const std::exception& error) {
    throw StartupError("history " + path + ": " + error.what());
  }
}

Database open_for_reading(const std::string& path, int& version) {
  std::string why;
  try {
    Database db(path, Database::Access::kRead);
    // The snapshot is taken at the first read, that of the version.
    db.Execute("BEGIN");
    version = db.UserVersion();
    const char* blocks = version == 0 ? "blocks" : "cycles";
    if (version < 0 || version > kSchemaVersion)
      why = "schema version " + std::to_string(version) + ", this program reads versions 0 to " +
            std::to_string(kSchemaVersion);
    else if (!db.HasTable(blocks) || !db.HasTable("alarm_changes") || !db.HasTable("analog_values"))
      why = std::string("not a history: it has no table of ") + blocks;
    else
      return db;
  } catch (const std::exception& error) {
    why = error.what();
  }
  throw StartupError("history " + path + ": " + why);
}

}  // namespace controller::history
