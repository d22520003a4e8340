// The history file: blocks stored as changes with keyframes, read back
// exactly; old rows deleted in batches; files of the older layout brought to
// this one.

#include "controller/local_time.h"
#include "controller/outputs/history_store.h"
#include "controller/outputs/history_readers.h"

#include "controller/outputs/history_sink.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "controller/outputs/block_change.h"
#include "controller/startup_error.h"
#include "host/runtime/tracing_services.h"

namespace outputs_test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

const ptime kStart = time_from_string("2026-03-01 10:00:00");

// A unit's block at cycle n: slowly changing values, the time stamp of its
// time.
std::string block_at(unsigned device_id, int n, const ptime& time) {
  std::string block(558, '\0');
  for (std::size_t i = 4; i < 551; ++i) block[i] = static_cast<char>((i * 13 + device_id) % 251);
  block[200] = static_cast<char>(n / 7);  // a measurement every 7 cycles
  block[300] = static_cast<char>(n / 30);
  block[301] = static_cast<char>(n / 3000);
  controller::expect_time_stamp(block, time);
  return block;
}

struct Stored {
  unsigned device_id;
  ptime time;
  std::string block;
};

std::vector<std::string> printed(const std::string& path) {
  std::ostringstream out;
  controller::print_history(path, true, out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long long query_number(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  const long long value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class HistoryStore : public testing::Test {
 protected:
  HistoryStore() {
    char name[] = "/tmp/kivrel-history-store-XXXXXX";
    folder = mkdtemp(name);
    path = folder + "/history.db";
  }
  ~HistoryStore() override { std::filesystem::remove_all(folder); }

  // Cycles of two units, `step` apart, one transaction each, or with
  // `batched` one for both units' cycle.
  std::vector<Stored> StoreCycles(controller::HistoryStore& store, int cycles, int step,
                                  const ptime& from = kStart, bool batched = false) {
    std::vector<Stored> stored;
    for (int n = 0; n < cycles; ++n) {
      std::vector<controller::CycleRows> batch;
      for (unsigned device_id : {1u, 2u}) {
        const ptime time = from + seconds(static_cast<long>(n) * step);
        controller::CycleRows& rows = batch.emplace_back();
        controller::BlockRow& row = rows.NewBlock();
        row.time = time;
        row.data_id = 5156;
        row.device_id = device_id;
        row.bytes = block_at(device_id, n, time);
        controller::AnalogRow analog{boost::posix_time::to_iso_extended_string(time), device_id,
                                     "0401001001", "回风温度", n / 7 * 0.1, false};
        rows.analog.push_back(analog);
        if (!batched) store.Commit(rows);
        stored.push_back({device_id, time, row.bytes});
      }
      if (batched) store.Commit(batch);
    }
    return stored;
  }

  void ExpectReadBack(const std::vector<Stored>& stored) {
    const auto lines = printed(path);
    std::size_t blocks = 0;
    for (const auto& line : lines) {
      Json::Value record;
      ASSERT_TRUE(Json::Reader().parse(line, record)) << line;
      if (record["kind"] != "block") continue;
      ASSERT_LT(blocks, stored.size());
      const Stored& expected = stored[blocks++];
      EXPECT_EQ(record["time"].asString(), controller::iso_time_text(expected.time));
      EXPECT_EQ(record["device_id"].asUInt(), expected.device_id);
      EXPECT_EQ(record["data_id"].asInt(), 5156);
      EXPECT_EQ(record["block"].asString(), host::hex(expected.block.data(), expected.block.size()))
          << blocks;
    }
    EXPECT_EQ(blocks, stored.size());
  }

  std::string folder;
  std::string path;
};

TEST_F(HistoryStore, StoresChangesWithAKeyframeEveryIntervalAndReadsEveryBlockBack) {
  std::vector<Stored> stored;
  {
    controller::HistoryStore store(path, {1.0, std::nullopt});
    stored = StoreCycles(store, 150, 1);
  }
  ExpectReadBack(stored);
  // At 0, 60 and 120 seconds for each unit.
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL"), 6);
  EXPECT_GT(query_number(path, "SELECT count(*) FROM cycles WHERE change IS NULL"), 200);
  EXPECT_EQ(query_number(path, "PRAGMA user_version"), 1);

  // A block read on its own, between two keyframes.
  const Stored& middle = stored[2 * 100 + 1];
  EXPECT_EQ(controller::stored_block(path, 2, middle.time), middle.block);
  EXPECT_EQ(controller::stored_block(path, 2, middle.time + boost::posix_time::milliseconds(500)),
            middle.block);
  EXPECT_EQ(controller::stored_block(path, 1, kStart - seconds(1)), std::nullopt);
}

// A writer that commits what many units produced in one transaction.
TEST_F(HistoryStore, StoresTheRowsOfManyUnitsInOneCommitAndReadsEveryBlockBack) {
  std::vector<Stored> stored;
  {
    controller::HistoryStore store(path, {1.0, std::nullopt});
    stored = StoreCycles(store, 90, 1, kStart, true);
  }
  ExpectReadBack(stored);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL"), 4);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE device_id = 2"), 90);
  const Stored& late = stored[2 * 75];
  EXPECT_EQ(controller::stored_block(path, 1, late.time), late.block);
}

TEST_F(HistoryStore, ReopenedItStartsEachUnitWithAKeyframe) {
  std::vector<Stored> stored;
  {
    controller::HistoryStore store(path);
    stored = StoreCycles(store, 5, 1);
  }
  {
    controller::HistoryStore store(path);
    const auto more = StoreCycles(store, 5, 1, kStart + seconds(5));
    stored.insert(stored.end(), more.begin(), more.end());
  }
  ExpectReadBack(stored);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL"), 4);
}

TEST_F(HistoryStore, DeletesRowsOlderThanItKeepsAndStillReadsTheRest) {
  std::vector<Stored> stored;
  {
    controller::HistoryStore store(path, {60.0, 1.0});
    stored = StoreCycles(store, 2 * 1440, 60);  // two days of cycles a minute apart
  }
  const ptime last = stored.back().time;
  const ptime oldest_kept = last - boost::posix_time::hours(24 + 1);
  std::vector<Stored> kept;
  for (const Stored& s : stored)
    if (s.time >= oldest_kept) kept.push_back(s);
  const long long cycles = query_number(path, "SELECT count(*) FROM cycles");
  EXPECT_LE(cycles, static_cast<long long>(kept.size()));
  EXPECT_GE(cycles, 2 * 1440);
  kept.erase(kept.begin(), kept.end() - cycles);
  ExpectReadBack(kept);
  const std::string cutoff = boost::posix_time::to_iso_extended_string(last - boost::posix_time::hours(24));
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE time < '" + cutoff + "'"), 0);
  EXPECT_GE(query_number(path, "SELECT count(*) FROM analog_values"), 2 * 1440);
}

// Checked values are stored when they change, analog reports always.
TEST_F(HistoryStore, KeepsACheckedValueOnlyWhenItChanged) {
  {
    controller::HistorySink history;
    history.Open(path);
    const double values[] = {21.5, 21.5, 21.5, 21.6, 21.6, 21.5};
    for (std::size_t n = 0; n < std::size(values); ++n) {
      const ptime time = kStart + seconds(static_cast<long>(n));
      history.OnAnalogReported({1, time, "0406001011", "回风温度", values[n], false});
      history.OnAnalogReported({2, time, "0406001011", "回风温度", 30.0, false});
      if (n == 4) history.OnAnalogReported({1, time, "0401001001", "", 21.6, true});
      for (unsigned device_id : {1u, 2u}) {
        controller::CycleCompleted event;
        event.device_id = device_id;
        event.time = time;
        history.OnCycleCompleted(event);
      }
    }
  }
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE device_id = 1 AND kind = 'value'"), 3);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE device_id = 2"), 1);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE kind = 'report'"), 1);
}

// What a controller of the first layout wrote: every block whole.
TEST_F(HistoryStore, BringsAFileOfWholeBlocksToTheCompactLayout) {
  run_sql(path,
          "CREATE TABLE blocks (seq INTEGER PRIMARY KEY, time TEXT NOT NULL, data_id INTEGER,"
          " device_id INTEGER NOT NULL, block BLOB NOT NULL);"
          "CREATE TABLE alarm_changes (seq INTEGER PRIMARY KEY, time TEXT NOT NULL,"
          " device_id INTEGER NOT NULL, id TEXT NOT NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL,"
          " text TEXT NOT NULL, level INTEGER NOT NULL, state TEXT NOT NULL);"
          "CREATE TABLE analog_values (seq INTEGER PRIMARY KEY, time TEXT NOT NULL,"
          " device_id INTEGER NOT NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL,"
          " value REAL NOT NULL, kind TEXT NOT NULL);"
          "INSERT INTO alarm_changes (time, device_id, id, alarm_id, name, text, level, state)"
          " VALUES ('2026-03-01T09:00:00', 3, '12017', '12017', 'p', 't', 2, 'raised');");
  std::vector<Stored> stored;
  for (int n = 0; n < 20; ++n) {
    const ptime time = kStart + seconds(n);
    stored.push_back({3, time, block_at(3, n, time)});
    std::string hex = host::hex(stored.back().block.data(), stored.back().block.size());
    run_sql(path, "INSERT INTO blocks (time, data_id, device_id, block) VALUES ('" +
                      boost::posix_time::to_iso_extended_string(time) + "', 5156, 3, x'" + hex + "')");
  }
  const auto before = printed(path);
  { controller::HistoryStore store(path); }
  EXPECT_EQ(printed(path), before);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM sqlite_master WHERE name = 'blocks'"), 0);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL"), 1);
  EXPECT_EQ(query_number(path, "PRAGMA user_version"), 1);
  ExpectReadBack(stored);
}

TEST_F(HistoryStore, RefusesAFileOfANewerLayout) {
  run_sql(path, "PRAGMA user_version = 7");
  EXPECT_THROW(controller::HistoryStore store(path), controller::StartupError);
}

}  // namespace
}  // namespace outputs_test
