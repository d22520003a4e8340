// The history file: blocks stored as changes with keyframes, read back
// exactly; old rows deleted in batches; files of the older layouts brought to
// this one.

#include "controller/outputs/history_store.h"
#include "controller/local_time.h"
#include "controller/outputs/history_readers.h"

#include "controller/outputs/history_sink.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_schema.h"
#include "controller/startup_error.h"
#include "host/runtime/tracing_services.h"
#include "kivrel/link/register_map.h"
#include "tests/simulator/process.h"

namespace outputs_test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

// A whole hour, so that cycle 0 begins both a minute and an hour. The summary tests rely on this
// when they work out which cycles fall into which row.
const ptime kStart = time_from_string("2026-03-01 10:00:00");

// A unit's block at cycle n: slowly changing values, the time stamp of its
// time.
std::string block_at(unsigned device_id, int n, const ptime& time) {
  // The result depends on the arguments alone, so a test can build the same block again for
  // comparison. Between two cycles of a unit, just bytes 200, 300 and 301 and the time stamp can
  // differ, which keeps most stored changes empty.
  std::string block(558, '\0');
  for (std::size_t i = 4; i < 551; ++i) block[i] = static_cast<char>((i * 13 + device_id) % 251);
  block[200] = static_cast<char>(n / 7);  // a measurement every 7 cycles
  block[300] = static_cast<char>(n / 30);
  block[301] = static_cast<char>(n / 3000);
  controller::expect_time_stamp(block, time);
  return block;
}

// What a test handed to the store, in the order it was committed. ExpectReadBack compares by
// position, so this order has to match the order in which the file is printed.
struct Stored {
  unsigned device_id;
  ptime time;
  std::string block;
};

// The blocks StoreCycles stores, without storing them.
std::vector<Stored> cycles_of(int cycles, int step, const ptime& from = kStart) {
  std::vector<Stored> stored;
  for (int n = 0; n < cycles; ++n)
    for (unsigned device_id : {1u, 2u}) {
      const ptime time = from + seconds(static_cast<long>(n) * step);
      stored.push_back({device_id, time, block_at(device_id, n, time)});
    }
  return stored;
}

// Splits the printed history into lines, one JSON record each. Besides checking blocks, the layout
// tests compare the whole list before and after an upgrade, to show that a reader sees no
// difference.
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
  const long long value =
      sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A file of layout 4 as its controller wrote it: StoreCycles(store, 150, 1)
// with a keyframe a minute, its changes stored as runs.
constexpr int kLayout4Cycles = 150;
void write_layout4_file(const std::string& path) {
  std::ifstream in(std::string(KIVREL_TEST_DATA_DIR) +
                   "/controller/outputs/data/history_layout4.sql");
  ASSERT_TRUE(in) << "no history_layout4.sql";
  std::ostringstream sql;
  sql << in.rdbuf();
  run_sql(path, sql.str());
}

class HistoryStore : public testing::Test {
 protected:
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
        controller::AnalogRow analog{boost::posix_time::to_iso_extended_string(time),
                                     device_id,
                                     "0401001001",
                                     "回风温度",
                                     n / 7 * 0.1,
                                     false};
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
      // The history also holds analog values and events; these are passed over, so that the
      // position counts blocks alone.
      if (record["kind"] != "block") continue;
      // Stops before reading past the end when the file holds more blocks than were stored. The
      // count after the loop catches the opposite, a file with too few.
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

  // The order of these members matters: the directory must exist before its path is taken, and the
  // file's path is built from that. Each test gets a fresh directory and so begins without a
  // history file.
  sim_test::TemporaryDirectory directory;
  const std::string folder = directory.path();
  std::string path = folder + "/history.db";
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
  EXPECT_EQ(query_number(path, "PRAGMA user_version"), 5);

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
  // Keyframes at 0 and 60 seconds for each of two units. Sharing a transaction must not mix the
  // units: each block is a change from the previous block of its own unit, not from the row
  // written just before it.
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL"), 4);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE device_id = 2"), 90);
  const Stored& late = stored[2 * 75];
  EXPECT_EQ(controller::stored_block(path, 1, late.time), late.block);
}

// The writer moves the write-ahead log into the file after a commit, so
// that no commit waits for it; a history written without the writer keeps
// SQLite's checkpoint at the end of the commit that fills the log.
TEST_F(HistoryStore, MovesItsLogIntoTheFileByItselfOrOnlyWhenAsked) {
  for (const bool when_asked : {false, true}) {
    SCOPED_TRACE(when_asked ? "when asked" : "by itself");
    std::filesystem::remove(path);
    controller::HistorySettings settings{0.0, std::nullopt};
    settings.checkpoint_when_asked = when_asked;
    controller::HistoryStore store(path, settings);
    const auto file_bytes = [&] { return std::filesystem::file_size(path); };
    const auto empty = file_bytes();
    // Whole blocks at every cycle: well over a log's worth of pages.
    const std::vector<Stored> stored = StoreCycles(store, 1500, 1);
    if (when_asked) {
      EXPECT_EQ(file_bytes(), empty);
      store.CheckpointIfDue();
    }
    EXPECT_GT(file_bytes(), empty + 1000 * 1024);
    EXPECT_EQ(controller::stored_block(path, 2, stored.back().time), stored.back().block);
  }
}

// Also a file written before its keyframes' times had an index, which it
// gets when it is reopened.
TEST_F(HistoryStore, ReopenedItStartsEachUnitWithAKeyframe) {
  std::vector<Stored> stored;
  {
    controller::HistoryStore store(path);
    stored = StoreCycles(store, 5, 1);
  }
  run_sql(path, "DROP INDEX keyframes_by_time");
  {
    controller::HistoryStore store(path);
    const auto more = StoreCycles(store, 5, 1, kStart + seconds(5));
    stored.insert(stored.end(), more.begin(), more.end());
  }
  ExpectReadBack(stored);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL"), 4);
  EXPECT_EQ(
      query_number(path, "SELECT count(*) FROM sqlite_master WHERE name = 'keyframes_by_time'"), 1);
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
  // Deleted in small steps, a table at a time: gone within a few cycles.
  const auto cutoff = (last - boost::posix_time::hours(24) - boost::posix_time::minutes(10) -
                       ptime(boost::gregorian::date(1970, 1, 1)))
                          .total_seconds();
  EXPECT_EQ(query_number(
                path, "SELECT count(*) FROM analog_values WHERE time < " + std::to_string(cutoff)),
            0);
  EXPECT_GE(query_number(path, "SELECT count(*) FROM analog_values"), 2 * 1440);
  // Freed pages go back to the file system, a few at a time.
  EXPECT_EQ(query_number(path, "PRAGMA auto_vacuum"), 2);
  EXPECT_LE(query_number(path, "PRAGMA freelist_count"), 64);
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
  EXPECT_EQ(
      query_number(path, "SELECT count(*) FROM analog_values WHERE device_id = 1 AND report = 0"),
      3);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE device_id = 2"), 1);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE report = 1"), 1);
}

// What a controller of the first layout wrote: every block whole.
TEST_F(HistoryStore, BringsAFileOfWholeBlocksToTheCompactLayout) {
  run_sql(
      path,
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
                      boost::posix_time::to_iso_extended_string(time) + "', 5156, 3, x'" + hex +
                      "')");
  }
  const auto before = printed(path);
  { controller::HistoryStore store(path); }
  EXPECT_EQ(printed(path), before);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM sqlite_master WHERE name = 'blocks'"), 0);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL"), 1);
  EXPECT_EQ(query_number(path, "PRAGMA user_version"), 5);
  ExpectReadBack(stored);
}

// The return-air temperature of cycle n in tenths: a saw-tooth of 17
// steps from 20.0 to 21.6 degrees.
int tenths_at(int n) { return 200 + n % 17; }

std::string measured_block(int n, const ptime& time) {
  std::string block = block_at(1, n, time);
  // The register is two bytes wide, so the value is narrowed to 16 bits before its bytes are
  // copied over those of the plain block.
  const auto tenths = static_cast<std::uint16_t>(tenths_at(n));
  std::memcpy(block.data() + kivrel::link::reg(8005).offset, &tenths, sizeof tenths);
  return block;
}

// Each minute and hour of the summaries against the series it summarizes.
void expect_summaries_of_series(const std::string& path, int cycles) {
  controller::HistorySummaries summaries(path);
  const std::size_t temperature = controller::history::summarized_index("Return-air temperature");
  for (const auto resolution :
       {controller::history::Resolution::kMinute, controller::history::Resolution::kHour}) {
    const int size = static_cast<int>(controller::history::seconds_of(resolution));
    const auto rows = summaries.Read(resolution, 1, kStart, kStart + seconds(cycles));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>((cycles + size - 1) / size));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      double min = 1e9, max = -1e9, sum = 0;
      int count = 0;
      for (int n = static_cast<int>(k) * size; n < std::min(cycles, static_cast<int>(k + 1) * size);
           ++n) {
        const double value = tenths_at(n) / 10.0;
        min = std::min(min, value), max = std::max(max, value), sum += value, ++count;
      }
      const auto& value = rows[k].summary.values[temperature];
      EXPECT_EQ(value.count, static_cast<unsigned>(count)) << size << " " << k;
      EXPECT_NEAR(value.min, min, 1e-5) << size << " " << k;
      EXPECT_NEAR(value.max, max, 1e-5) << size << " " << k;
      EXPECT_NEAR(value.mean, sum / count, 1e-4) << size << " " << k;
      EXPECT_EQ(rows[k].summary.last_seq - rows[k].summary.first_seq + 1, count);
    }
  }
}

// The plots read these: a minute's and an hour's count, minimum, average
// and maximum of each plotted value, written as the blocks are stored, over
// a restart within a minute, and again from the blocks for a file that lost
// them (a controller killed before it wrote them).
TEST_F(HistoryStore, SummarizesEachMinuteAndHourOfThePlottedValues) {
  constexpr int kCycles = 2 * 3600 + 90;
  constexpr int kRestart = 3600 + 30;
  std::vector<std::string> blocks;
  for (int part : {0, 1}) {
    controller::HistoryStore store(path);
    for (int n = part == 0 ? 0 : kRestart; n < (part == 0 ? kRestart : kCycles); ++n) {
      controller::CycleRows rows;
      controller::BlockRow& row = rows.NewBlock();
      row.time = kStart + seconds(n);
      row.device_id = 1;
      row.bytes = measured_block(n, row.time);
      blocks.push_back(row.bytes);
      store.Commit(rows);
    }
  }
  expect_summaries_of_series(path, kCycles);
  EXPECT_EQ(controller::stored_block(path, 1, kStart + seconds(kRestart - 1)),
            blocks[kRestart - 1]);

  run_sql(path, "DELETE FROM summary_minutes; DELETE FROM summary_hours");
  { controller::HistoryStore store(path); }
  expect_summaries_of_series(path, kCycles);
}

// A checked value the block holds is derived from it when read, over a run
// of cycles where that holds exactly; any other is stored as it came. Read
// back, both are the values checked, in time order.
TEST_F(HistoryStore, DerivesTheCheckedValuesItsBlocksHoldAndStoresTheRest) {
  const std::string kName = "室内机组状态回风温度";  // the catalogue's name of register 8005
  // What the unit checked at each cycle, as the history output hands it
  // over: a value when it changed.
  struct Cycle {
    int tenths;      // in the block
    double checked;  // NAN: none checked
  };
  const auto single = [](double value) { return static_cast<double>(static_cast<float>(value)); };
  const Cycle cycles[] = {
      // clang-format off
      {215, single(21.5)}, {215, NAN},         {216, single(21.6)},  // derived
      {217, 21.7},                                                   // not the block's value
      {218, single(21.8)}, {219, NAN},                               // a change not checked
      {219, single(21.9)}, {219, NAN},         {220, single(22.0)},  // derived again
      // clang-format on
  };
  std::vector<controller::AnalogRow> expected;
  {
    controller::HistoryStore store(path);
    for (std::size_t n = 0; n < std::size(cycles); ++n) {
      controller::CycleRows rows;
      controller::BlockRow& row = rows.NewBlock();
      row.time = kStart + seconds(static_cast<long>(n));
      row.device_id = 1;
      row.bytes = measured_block(0, row.time);
      const auto tenths = static_cast<std::uint16_t>(cycles[n].tenths);
      std::memcpy(row.bytes.data() + kivrel::link::reg(8005).offset, &tenths, sizeof tenths);
      if (!std::isnan(cycles[n].checked)) {
        rows.analog.push_back({boost::posix_time::to_iso_extended_string(row.time), 1, "0406001011",
                               kName, cycles[n].checked, false});
        expected.push_back(rows.analog.back());
      }
      if (n == 4) {
        rows.analog.push_back(
            {boost::posix_time::to_iso_extended_string(row.time), 1, "0401001001", "", 21.8, true});
        expected.push_back(rows.analog.back());
      }
      store.Commit(rows);
    }
  }
  const auto read = controller::stored_analog_values(path, {});
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].time, expected[i].time) << i;
    EXPECT_EQ(read[i].alarm_id, expected[i].alarm_id) << i;
    EXPECT_EQ(read[i].name, expected[i].name) << i;
    EXPECT_EQ(read[i].value, expected[i].value) << i;
    EXPECT_EQ(read[i].report, expected[i].report) << i;
  }
  // Stored as rows: the value that was not the block's, and the report. The
  // change nobody checked ended a run; the next checked value began one.
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE report = 0"), 1);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM derived_values"), 3);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE report = 1"), 1);
  EXPECT_EQ(controller::stored_analog_reports(path, {}).size(), 1u);
}

// A summary's bytes: whole tenths kept exactly in the compact form, any
// other value in the wide one, both read back.
struct SummaryForm {
  const char* name;
  double min, mean, max;
  std::size_t bytes;
};
void PrintTo(const SummaryForm& c, std::ostream* out) { *out << c.name; }

class SummaryForms : public testing::TestWithParam<SummaryForm> {};

TEST_P(SummaryForms, AreReadBackAsWritten) {
  const SummaryForm& c = GetParam();
  controller::history::Summary summary;
  summary.first_seq = 7;
  summary.last_seq = 9;
  // One value is filled in and the others keep a count of zero, so the test also shows that an
  // empty value comes back empty and does not shift its neighbours.
  summary.values[1] = {3, c.min, c.mean, c.max};
  const std::string bytes = controller::history::encode_summary(summary);
  EXPECT_EQ(bytes.size(), c.bytes);
  const auto back = controller::history::decode_summary(bytes, 7, 9);
  EXPECT_EQ(back.values[1].count, 3u);
  EXPECT_NEAR(back.values[1].min, c.min, 1e-4);
  EXPECT_NEAR(back.values[1].max, c.max, 1e-4);
  EXPECT_NEAR(back.values[1].mean, c.mean, 1e-4);
  EXPECT_EQ(back.values[0].count, 0u);
  // Dropping one byte leaves a length that fits neither form, and decoding must refuse it rather
  // than read misplaced numbers.
  EXPECT_THROW(controller::history::decode_summary(bytes.substr(1), 7, 9), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Values, SummaryForms,
                         testing::Values(SummaryForm{"WholeTenths", 20.1, 20.83, 21.6, 7 * 12},
                                         SummaryForm{"NegativeTenths", -12.5, -3.2, 0.0, 7 * 12},
                                         SummaryForm{"FinerThanTenths", 20.15, 20.2, 21.6, 7 * 16},
                                         SummaryForm{"BeyondSixteenBitsOfTenths", 20.0, 1000.0,
                                                     4000.0, 7 * 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// What today's controller wrote: event times as text, each analog value with
// its alarm id and name.
TEST_F(HistoryStore, BringsAFileOfTheFirstCompactLayoutToIntegerTimesAndNamesStoredOnce) {
  write_layout4_file(path);
  const std::vector<Stored> stored = cycles_of(kLayout4Cycles, 1);
  const auto before = printed(path);
  // Back to layout 1: the event tables as they were, the same rows in them.
  run_sql(path,
          "DROP TABLE summary_minutes; DROP TABLE summary_hours;"
          "CREATE TABLE old_values AS SELECT a.seq, strftime('%Y-%m-%dT%H:%M:%S', a.time, "
          "'unixepoch') AS time,"
          " a.device_id, s.alarm_id, s.name, a.value, CASE a.report WHEN 1 THEN 'report' ELSE "
          "'value' END AS kind"
          " FROM analog_values AS a JOIN signals AS s ON s.id = a.signal;"
          "DROP TABLE derived_values; DROP TABLE analog_values; DROP TABLE signals; DROP TABLE "
          "alarm_changes;"
          "DROP TABLE communication_events; DROP TABLE commands;"
          "CREATE TABLE alarm_changes (seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id "
          "INTEGER NOT NULL,"
          " id TEXT NOT NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL,"
          " level INTEGER NOT NULL, state TEXT NOT NULL CHECK (state IN ('raised', 'cleared')), "
          "alarm_seq INTEGER);"
          "CREATE TABLE analog_values (seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id "
          "INTEGER NOT NULL,"
          " alarm_id TEXT NOT NULL, name TEXT NOT NULL, value REAL NOT NULL,"
          " kind TEXT NOT NULL CHECK (kind IN ('value', 'report')));"
          "INSERT INTO analog_values SELECT * FROM old_values; DROP TABLE old_values;"
          "CREATE TABLE communication_events (seq INTEGER PRIMARY KEY, time TEXT NOT NULL,"
          " device_id INTEGER NOT NULL, state TEXT NOT NULL CHECK (state IN ('online', 'offline')),"
          " reason TEXT NOT NULL);"
          "CREATE TABLE commands (seq INTEGER PRIMARY KEY, time TEXT NOT NULL, device_id INTEGER "
          "NOT NULL,"
          " command TEXT NOT NULL, outcome TEXT NOT NULL, acknowledged INTEGER NOT NULL);"
          "INSERT INTO alarm_changes (time, device_id, id, alarm_id, name, text, level, state, "
          "alarm_seq)"
          " VALUES ('2026-03-01T10:00:30', 2, '12017', '0401002003', '滤网堵塞', '告警', 2, "
          "'raised', 4);"
          "INSERT INTO communication_events (time, device_id, state, reason)"
          " VALUES ('2026-03-01T10:00:40', 1, 'offline', 'timeout');"
          "INSERT INTO commands (time, device_id, command, outcome, acknowledged)"
          " VALUES ('2026-03-01T10:00:50', 1, 'on', 'done', 1);"
          "PRAGMA user_version = 1");
  ASSERT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE typeof(time) = 'text'"),
            2 * kLayout4Cycles);
  const auto layout1 = printed(path);
  ASSERT_GT(layout1.size(), before.size());
  { controller::HistoryStore store(path); }
  EXPECT_EQ(printed(path), layout1);
  // Its cycles as layout 4 holds them, until they are recoded (see below).
  EXPECT_EQ(query_number(path, "PRAGMA user_version"), 4);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM signals"), 1);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM analog_values WHERE typeof(time) = 'integer'"),
            2 * kLayout4Cycles);
  for (const char* table : {"alarm_changes", "communication_events", "commands"})
    EXPECT_EQ(query_number(path, std::string("SELECT count(*) FROM ") + table +
                                     " WHERE typeof(time) = 'integer'"),
              1)
        << table;
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM summary_minutes"),
            6);  // two units, three minutes
  const auto alarms = controller::HistoryStore(path).ActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].time, "2026-03-01T10:00:30");
  ExpectReadBack(stored);
}

// The layout before this one: the changes as runs, found through an index
// of the units' rows. Its blocks are recoded a few rows a step after each
// commit, while it is written: the file reads back byte for byte all along,
// also when the recoding is resumed by another writer, and is of this layout
// once the last row is recoded.
TEST_F(HistoryStore, RecodesAFileOfTheLayoutBeforeWhileItIsWrittenAndReadsEveryBlockBack) {
  write_layout4_file(path);
  std::vector<Stored> stored = cycles_of(kLayout4Cycles, 1);
  const auto before = printed(path);
  ExpectReadBack(stored);
  // Of the 360 rows, 20 a step: at least a step after each of the 60 commits
  // below copies them and empties the table set aside.
  const controller::HistorySettings settings{1.0, std::nullopt, 20};
  { controller::HistoryStore store(path, settings); }
  EXPECT_EQ(query_number(path, "PRAGMA user_version"), 4);
  EXPECT_EQ(printed(path), before);
  // A writer stopped after the units' first keyframes were recoded.
  run_sql(path,
          "INSERT INTO recoded_cycles SELECT device_id, seq, time, data_id, length, change"
          " FROM cycles WHERE seq <= 2");
  {
    controller::HistoryStore store(path, settings);
    const auto more = StoreCycles(store, 30, 1, kStart + seconds(kLayout4Cycles));
    stored.insert(stored.end(), more.begin(), more.end());
  }
  EXPECT_EQ(query_number(path, "PRAGMA user_version"), 5);
  EXPECT_EQ(query_number(path,
                         "SELECT count(*) FROM sqlite_master WHERE name IN"
                         " ('recoded_cycles', 'retired_cycles', 'cycles_by_unit',"
                         " 'cycles_keyframes')"),
            0);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles"), 2 * (kLayout4Cycles + 30));
  ExpectReadBack(stored);
  const Stored& middle = stored[2 * 100 + 1];
  EXPECT_EQ(controller::stored_block(path, 2, middle.time), middle.block);
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM summary_minutes"), 6);
}

// A reader opened while the file is of layout 4 reads it as it was then,
// its layout and its rows alike, after the writer switched the table for its
// recoded copy and dropped the old one.
TEST_F(HistoryStore, AReaderSeesTheFileAsItWasWhenItOpenedItWhileTheTableIsSwitched) {
  write_layout4_file(path);
  const std::vector<Stored> stored = cycles_of(kLayout4Cycles, 1);
  controller::HistoryStore store(path, {1.0, std::nullopt, 20});
  ASSERT_EQ(query_number(path, "PRAGMA user_version"), 4);
  controller::HistoryBlocks read(path, {1u, "", ""});
  StoreCycles(store, 30, 1, kStart + seconds(kLayout4Cycles));
  ASSERT_EQ(query_number(path, "PRAGMA user_version"), 5);
  ASSERT_EQ(query_number(path, "SELECT count(*) FROM sqlite_master WHERE name = 'retired_cycles'"),
            0);
  std::size_t n = 0;
  for (controller::ReadBlock block; read.Next(block); ++n) {
    ASSERT_LT(2 * n, stored.size());
    ASSERT_EQ(block.block.bytes, stored[2 * n].block) << n;
  }
  EXPECT_EQ(n, static_cast<std::size_t>(kLayout4Cycles));
}

// A unit's registers moving a few steps each cycle, now and then all of
// them at once, over hours of 1 s cycles with a keyframe every 10 minutes:
// each block reads back exactly, in turn and on its own.
TEST_F(HistoryStore, ReadsBackEveryBlockOfALongRunOfMovingValues) {
  constexpr int kCycles = 3 * 3600;
  std::vector<std::string> blocks;
  {
    controller::HistoryStore store(path, {10.0, std::nullopt});
    std::string block = block_at(1, 0, kStart);
    unsigned seed = 12345;
    const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
    std::vector<controller::CycleRows> batch;
    for (int n = 0; n < kCycles; ++n) {
      const ptime time = kStart + seconds(n);
      const bool jump = n % 1000 == 999;
      for (std::size_t at = 5; at < 551; at += jump ? 1 : 2 + next() % 40)
        block[at] = static_cast<char>(block[at] + (jump ? next() : next() % 7 - 3));
      controller::expect_time_stamp(block, time);
      controller::BlockRow& row = batch.emplace_back().NewBlock();
      row.time = time;
      row.data_id = 5156;
      row.device_id = 1;
      row.bytes = block;
      blocks.push_back(block);
      if (batch.size() == 60) {
        store.Commit(batch);
        batch.clear();
      }
    }
    store.Commit(batch);
  }
  controller::HistoryBlocks read(path, {1u, "", ""});
  std::size_t n = 0;
  for (controller::ReadBlock block; read.Next(block); ++n) {
    ASSERT_LT(n, blocks.size());
    ASSERT_EQ(block.block.bytes, blocks[n]) << n;
  }
  EXPECT_EQ(n, blocks.size());
  for (int at : {0, 599, 600, 4321, kCycles - 1})
    EXPECT_EQ(controller::stored_block(path, 1, kStart + seconds(at)),
              blocks[static_cast<std::size_t>(at)])
        << at;
  // A range read from the keyframe before it, up to the keyframe after it.
  const auto text = [](int at) { return controller::history::time_text(kStart + seconds(at)); };
  for (const auto& [from, to] :
       {std::pair{-5, 3}, {598, 601}, {4321, 4400}, {kCycles - 2, kCycles}}) {
    controller::HistoryBlocks range(path, {1u, text(from), text(to)});
    ASSERT_EQ(range.Units(), std::vector<unsigned>{1u}) << from;
    EXPECT_EQ(range.Count(), std::min(to + 1, kCycles) - std::max(from, 0)) << from;
    int at = std::max(from, 0);
    for (controller::ReadBlock block; range.Next(block); ++at) {
      ASSERT_LT(at, kCycles) << from;
      ASSERT_EQ(block.block.bytes, blocks[static_cast<std::size_t>(at)]) << at;
    }
    EXPECT_EQ(at, std::min(to + 1, kCycles)) << from;
  }
  EXPECT_TRUE(controller::HistoryBlocks(path, {1u, text(kCycles + 60), text(kCycles + 120)})
                  .Units()
                  .empty());
  // Whole where every value jumped: their changes would take more.
  const long long start = (kStart - ptime(boost::gregorian::date(1970, 1, 1))).total_seconds();
  EXPECT_EQ(query_number(path, "SELECT count(*) FROM cycles WHERE length IS NOT NULL AND (time - " +
                                   std::to_string(start) + ") % 1000 = 999"),
            kCycles / 1000);
}

TEST_F(HistoryStore, RefusesAFileOfANewerLayout) {
  // This creates a file with nothing in it but a layout number above the 4 that the store writes.
  // The constructor must throw, so that a file it does not understand is not taken for an older
  // one and converted.
  run_sql(path, "PRAGMA user_version = 7");
  EXPECT_THROW(controller::HistoryStore store(path), controller::StartupError);
}

}  // namespace
}  // namespace outputs_test
