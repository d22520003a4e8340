// The writer between the polling threads and the outputs: a round's events
// stored in one go before they are passed on, and a history that cannot be
// written (held by another writer, damaged) that neither stops the events
// nor loses what was reported stored.

#include "controller/outputs/writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller/outputs/block_change.h"
#include "controller/outputs/history_readers.h"
#include "controller/outputs/history_sink.h"
#include "controller/outputs/status_board.h"
#include "tests/simulator/process.h"

namespace outputs_test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using controller::HistorySink;

// Runs a real Writer with a history file on disk and watches what comes out at the other end.
// Tests hand cycles to the writer, which stores them through the HistorySink and passes them to
// Delivered; Delivered notes how many blocks the file held at that moment. Delivery happens apart
// from the test's own calls, so tests wait with eventually before they compare. Comparing each
// cycle's not_stored flag with the count in the file shows whether a block was reported stored too
// early.
const ptime kStart = time_from_string("2026-03-01 10:00:00");
constexpr std::size_t kBlockBytes = 558;

// Byte 200 carries n, so blocks of different cycles differ in their data as well as in their time.
std::string block_at(int n, const ptime& time) {
  std::string block(kBlockBytes, '\0');
  block[200] = static_cast<char>(n);
  controller::expect_time_stamp(block, time);
  return block;
}

// Opens a connection of its own for each call, so it counts committed rows only. A query that
// yields no row gives -1, which cannot be mistaken for an empty history.
long long stored_blocks(const std::string& path, unsigned device_id) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM cycles WHERE device_id = ?", -1, &statement,
                     nullptr);
  sqlite3_bind_int64(statement, 1, device_id);
  const long long count =
      sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// Checks about once a millisecond and returns at the first success, so a passing test waits hardly
// longer than needed. It gives up after 20000 sleeps, at least 20 seconds, with one last check
// after the final sleep.
bool eventually(const std::function<bool()>& done) {
  for (int waited = 0; waited < 20000; ++waited) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// What the outputs behind the writer heard, with how many blocks of the
// unit the history file held as each cycle came.
class Delivered : public controller::Sink {
 public:
  explicit Delivered(std::string path) : path_(std::move(path)) {}

  void OnAnalogReported(const controller::AnalogReported& event) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back({event.device_id, std::llround(event.value)});
  }
  void OnAlarmChanged(const controller::AlarmChanged&) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++alarms_;
  }

  void OnCycleCompleted(const controller::CycleCompleted& event) override {
    // Counted before the cycle is recorded, so the number is that of the moment of arrival. It is
    // also counted before the lock is taken, so a slow query does not hold up cycles().
    const long long held = stored_blocks(path_, event.device_id);
    const std::lock_guard<std::mutex> lock(mutex_);
    cycles_.push_back({event.device_id, event.cycle, event.not_stored, held});
  }

  struct Cycle {
    unsigned device_id;
    long long cycle;
    bool not_stored;
    long long held;  // the unit's blocks in the file when it came
  };
  std::vector<Cycle> cycles() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return cycles_;
  }
  // The checked values, each as its unit and the cycle it was of.
  std::vector<std::pair<unsigned, long long>> values() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  int alarms() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return alarms_;
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::vector<Cycle> cycles_;
  std::vector<std::pair<unsigned, long long>> values_;
  int alarms_ = 0;
};

// The history, telling how many cycles the writer has handed it.
class SeenHistory : public HistorySink {
 public:
  SeenHistory() : HistorySink(Storing::ByTheWriter) {}
  void OnCycleCompleted(const controller::CycleCompleted& event) override {
    HistorySink::OnCycleCompleted(event);
    ++cycles_seen_;
  }
  int cycles_seen() const { return cycles_seen_; }

 private:
  std::atomic<int> cycles_seen_{0};
};

// A writer of the units storing into a history at the path and passing on
// to Delivered, its rounds never cut short by time: a round is passed on
// once its last unit's cycle came.
struct StoringWriter {
  StoringWriter(const std::string& path, const std::vector<unsigned>& units)
      : delivered(path),
        writer(units, long_rounds(), &history, delivered, {}, [](const std::string&) {}) {
    history.Open(path);
    writer.Start();
  }
  static controller::WriterSettings long_rounds() {
    controller::WriterSettings settings;
    settings.round_seconds = 600;
    return settings;
  }
  HistorySink history{HistorySink::Storing::ByTheWriter};
  Delivered delivered;
  controller::Writer writer;
};

class WriterTest : public testing::Test {
 protected:
  // A checked value of the unit's cycle n, valued n.
  static controller::AnalogReported Value(unsigned device_id, int n) {
    controller::AnalogReported event;
    event.device_id = device_id;
    event.time = kStart + seconds(n);
    event.alarm_id = "1";
    event.name = "checked";
    event.value = n;
    return event;
  }
  static controller::AlarmChanged Alarm(unsigned device_id, int n) {
    controller::AlarmChanged event;
    event.device_id = device_id;
    event.time = kStart + seconds(n);
    event.id = event.alarm_id = "7";
    event.name = event.text = "alarm";
    event.seq = static_cast<unsigned>(n);
    event.raised = n % 2 == 0;
    return event;
  }

  // The block is put into the fixture's deque first and the event's block is set from there, so
  // the bytes stay in place after this method returns. Cycle n is stamped n seconds after kStart,
  // which gives successive cycles rising times.
  controller::CycleCompleted Cycle(unsigned device_id, int n) {
    blocks.push_back(block_at(n, kStart + seconds(n)));
    controller::CycleCompleted event;
    event.device_id = device_id;
    event.cycle = n;
    event.time = kStart + seconds(n);
    event.block = blocks.back();
    event.data_id = 5156;
    return event;
  }

  // Members are initialized in the order declared: folder is taken from directory and path from
  // folder, so this order must stay.
  sim_test::TemporaryDirectory directory;
  const std::string folder = directory.path();
  std::string path = folder + "/history.db";
  // A deque, because push_back leaves references to its earlier elements valid; a growing vector
  // could move the strings.
  std::deque<std::string> blocks;  // the events' bytes, kept while they are handed over
};

// A round waits for its last unit, and each cycle is passed on once the
// file holds the whole round.
TEST_F(WriterTest, PassesARoundOnOnceTheHistoryHoldsAllOfIt) {
  StoringWriter storing(path, {1, 2});
  Delivered& delivered = storing.delivered;
  controller::Writer& writer = storing.writer;
  writer.OnCycleCompleted(Cycle(1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(delivered.cycles().empty()) << "passed on before its round was complete";
  writer.OnCycleCompleted(Cycle(2, 1));
  ASSERT_TRUE(eventually([&] { return delivered.cycles().size() == 2; }));
  const auto cycles = delivered.cycles();
  EXPECT_EQ(cycles[0].device_id, 1u);
  EXPECT_EQ(cycles[1].device_id, 2u);
  for (const auto& cycle : cycles) {
    EXPECT_FALSE(cycle.not_stored);
    EXPECT_EQ(cycle.held, 1) << "unit " << cycle.device_id << " passed on before it was stored";
  }
  EXPECT_TRUE(writer.Stop());
}

// Every event the outputs heard, by kind, in order.
class HeardKinds : public controller::Sink {
 public:
  void OnCycleCompleted(const controller::CycleCompleted&) override { Heard("cycle completed"); }
  void OnCycleFailed(const controller::CycleFailed&) override { Heard("cycle failed"); }
  void OnAnalogReported(const controller::AnalogReported&) override { Heard("analog"); }
  void OnCommunicationChanged(const controller::CommunicationChanged&) override {
    Heard("communication");
  }
  std::vector<std::string> kinds() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kinds_;
  }

 private:
  void Heard(const char* kind) {
    const std::lock_guard<std::mutex> lock(mutex_);
    kinds_.push_back(kind);
  }
  std::mutex mutex_;
  std::vector<std::string> kinds_;
};

// Without an interval a round is not waited for: what a cycle reported goes
// with its end, and a change after the end (the unit offline after its
// failed cycle) goes without waiting for another cycle.
TEST_F(WriterTest, WithoutAnIntervalEachCycleAndWhatFollowsItArePassedOnAtOnce) {
  HeardKinds heard;
  controller::WriterSettings settings;
  settings.round_seconds = 0;
  controller::Writer writer({1, 2}, settings, nullptr, heard, {}, [](const std::string&) {});
  writer.Start();
  writer.OnAnalogReported({1, kStart, "1", "temperature", 21.5, false});
  writer.OnCycleCompleted(Cycle(1, 1));
  ASSERT_TRUE(eventually([&] { return heard.kinds().size() == 2; }));
  writer.OnCycleFailed({1, kStart + seconds(1), "timeout", 0});
  ASSERT_TRUE(eventually([&] { return heard.kinds().size() == 3; }));
  writer.OnCommunicationChanged({1, kStart + seconds(1), false, "timeout"});
  ASSERT_TRUE(eventually([&] { return heard.kinds().size() == 4; }))
      << "the unit's change after its cycle waited for another";
  EXPECT_EQ(heard.kinds(), (std::vector<std::string>{"analog", "cycle completed", "cycle failed",
                                                     "communication"}));
  EXPECT_TRUE(writer.Stop());
}

controller::UnitListChanged listed(unsigned device_id, bool added) {
  controller::UnitListChanged event;
  event.device_id = device_id;
  event.added = added;
  return event;
}

// Units added and removed while the run goes on: a round waits for the
// units listed now, and for none that has left.
TEST_F(WriterTest, ARoundWaitsForTheUnitsListedNow) {
  StoringWriter storing(path, {1});
  Delivered& delivered = storing.delivered;
  controller::Writer& writer = storing.writer;
  writer.OnUnitListChanged(listed(2, true));
  writer.OnCycleCompleted(Cycle(1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(delivered.cycles().empty()) << "passed on without the unit added";
  writer.OnCycleCompleted(Cycle(2, 1));
  ASSERT_TRUE(eventually([&] { return delivered.cycles().size() == 2; }));
  writer.OnUnitListChanged(listed(1, false));
  writer.OnCycleCompleted(Cycle(2, 2));
  EXPECT_TRUE(eventually([&] { return delivered.cycles().size() == 3; }))
      << "a round waited for a unit removed";
  EXPECT_TRUE(writer.Stop());
}

// Asked by the main thread, before a round is complete: what was handed
// over is in the history and passed on when the call returns.
TEST_F(WriterTest, WhatWasHandedOverIsStoredAndPassedOnWhenAsked) {
  StoringWriter storing(path, {1, 2});
  HistorySink& history = storing.history;
  Delivered& delivered = storing.delivered;
  controller::Writer& writer = storing.writer;
  writer.PassOnHandedOver();
  writer.OnAlarmChanged(Alarm(1, 2));
  writer.OnCycleCompleted(Cycle(1, 1));
  writer.PassOnHandedOver();
  const auto active = history.ActiveAlarms();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].device_id, 1u);
  EXPECT_EQ(delivered.alarms(), 1);
  ASSERT_EQ(delivered.cycles().size(), 1u);
  EXPECT_EQ(delivered.cycles()[0].held, 1);
  EXPECT_TRUE(writer.Stop());
}

// Another program holding the file's write lock: a disk that stalls.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);  // while the history ends a write of its own
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool held() const { return held_; }
  ~HeldFile() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

TEST_F(WriterTest, AStalledHistoryNeitherStopsTheEventsNorLosesWhatWasReportedStored) {
  constexpr int kCycles = 14;
  // Room for three blocks while the file cannot be written.
  HistorySink history(HistorySink::Storing::ByTheWriter, 3 * (128 + kBlockBytes));
  history.Open(path);
  Delivered delivered(path);
  controller::StatusBoard board({1}, kStart, false);
  controller::WriterSettings settings;
  settings.round_seconds = 0;
  settings.stall_seconds = 0.05;
  settings.retry_seconds = 0.05;
  controller::Writer writer({1}, settings, &history, delivered, {},
                            [&](const std::string& why) { board.SetHistoryState(why); });
  testing::internal::CaptureStderr();
  writer.Start();
  writer.OnCycleCompleted(Cycle(1, 1));
  ASSERT_TRUE(eventually([&] { return delivered.cycles().size() == 1; }));
  {
    HeldFile held(path);
    for (int n = 2; n < kCycles; ++n) writer.OnCycleCompleted(Cycle(1, n));
    ASSERT_TRUE(eventually([&] { return delivered.cycles().size() == kCycles - 1; }));
    EXPECT_EQ(board.Unit(1)->history_not_written, "a write has taken longer than 0.05 s");
  }
  ASSERT_TRUE(eventually([&] { return board.Unit(1)->history_not_written.empty(); }));
  writer.OnCycleCompleted(Cycle(1, kCycles));
  ASSERT_TRUE(eventually([&] { return delivered.cycles().size() == kCycles; }));
  EXPECT_TRUE(writer.Stop());
  const std::string err = testing::internal::GetCapturedStderr();

  const auto cycles = delivered.cycles();
  EXPECT_FALSE(cycles.front().not_stored);
  EXPECT_FALSE(cycles.back().not_stored);
  for (int n = 2; n < kCycles; ++n) EXPECT_TRUE(cycles[n - 1].not_stored) << "cycle " << n;
  long long stored_so_far = 0;
  for (const auto& cycle : cycles) {
    stored_so_far += cycle.not_stored ? 0 : 1;
    EXPECT_GE(cycle.held, stored_so_far) << "cycle " << cycle.cycle << " reported stored, not held";
  }
  // One warning that it stalled, one line when it is written again, one
  // warning with what was given up.
  EXPECT_NE(err.find("warning history: a write has taken longer than 0.05 s; polling goes on"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("info history: written again"), std::string::npos) << err;
  const std::regex given_up("the oldest waiting rows were given up: ([0-9]+) blocks, 0 analog");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(err, match, given_up)) << err;
  const long long dropped = std::stoll(match[1]);
  EXPECT_GE(dropped, 1);
  EXPECT_EQ(stored_blocks(path, 1) + dropped, kCycles) << err;
  // The file reads back whole: every stored block rebuilt.
  controller::HistoryBlocks read(path, {1u, "", ""});
  controller::ReadBlock block;
  long long rebuilt = 0;
  while (read.Next(block)) rebuilt += block.block.bytes.size() == kBlockBytes ? 1 : 0;
  EXPECT_EQ(rebuilt, stored_blocks(path, 1));
}

// The delivery thread held up by a disk that blocks: what waits for it stays
// bounded, whole cycles (block and checked values) are given up, alarm
// changes are kept, one warning counts what was given up, and every cycle
// passed on is in the file.
TEST_F(WriterTest, ADiskThatBlocksBoundsTheQueueGivingUpWholeCycles) {
  constexpr int kRounds = 40;
  constexpr std::size_t kPerUnit = 8;
  SeenHistory history;
  history.Open(path);
  Delivered delivered(path);
  controller::WriterSettings settings;
  settings.round_seconds = 600;
  settings.stall_seconds = 600;  // the delivery thread waits for the blocked commit
  settings.queued_per_unit = kPerUnit;
  controller::Writer writer({1, 2}, settings, &history, delivered, {}, [](const std::string&) {});
  testing::internal::CaptureStderr();
  writer.Start();
  int alarms = 0;
  const auto round = [&](int n) {
    for (unsigned unit : {1u, 2u}) {
      writer.OnAnalogReported(Value(unit, n));
      writer.OnCycleCompleted(Cycle(unit, n));
    }
    if (n % 8 == 0) {
      writer.OnAlarmChanged(Alarm(1, n));
      ++alarms;
    }
  };
  round(1);
  ASSERT_TRUE(eventually([&] { return delivered.cycles().size() == 2; }));
  {
    // Once the delivery thread has handed round 2 to the history, it waits
    // for the disk; the rounds after wait for it.
    HeldFile held(path);
    ASSERT_TRUE(held.held());
    round(2);
    ASSERT_TRUE(eventually([&] { return history.cycles_seen() == 4; }));
    for (int n = 3; n <= kRounds; ++n) round(n);
  }
  EXPECT_TRUE(writer.Stop());
  const std::string err = testing::internal::GetCapturedStderr();

  const std::regex given_up(
      "warning outputs: held up with 16 events waiting; given up: ([0-9]+) cycles with ([0-9]+) "
      "checked values, and 0 alarm changes, communication events, commands and reports");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(err, match, given_up)) << err;
  EXPECT_EQ(err.find("warning outputs:", static_cast<std::size_t>(match.position(0)) + 1),
            std::string::npos)
      << "more than one warning: " << err;
  const long long cycles_given_up = std::stoll(match[1]);
  EXPECT_GE(cycles_given_up, 1);
  EXPECT_EQ(std::stoll(match[2]), cycles_given_up) << "cycles given up without their values";

  const auto cycles = delivered.cycles();
  EXPECT_EQ(static_cast<long long>(cycles.size()) + cycles_given_up, 2 * kRounds);
  std::vector<std::pair<unsigned, long long>> passed;
  for (const auto& cycle : cycles) {
    EXPECT_FALSE(cycle.not_stored) << "cycle " << cycle.cycle;
    passed.emplace_back(cycle.device_id, cycle.cycle);
  }
  EXPECT_EQ(delivered.values(), passed) << "a cycle passed on without its checked value";
  EXPECT_EQ(delivered.alarms(), alarms);
  EXPECT_EQ(stored_blocks(path, 1) + stored_blocks(path, 2), static_cast<long long>(cycles.size()));
}

TEST_F(WriterTest, ADamagedHistoryIsMovedAsideAndANewOneStarted) {
  const std::string damaged(8192, 'x');
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before Open reads it.
  std::ofstream(path, std::ios::binary) << damaged;
  HistorySink history(HistorySink::Storing::ByTheWriter);
  testing::internal::CaptureStderr();
  history.Open(path);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> aside;
  // The part of the name after "damaged-" is not known beforehand, so the folder is searched for
  // the prefix; rfind with position 0 matches only at the start.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("history.db.damaged-", 0) == 0)
      aside.push_back(entry.path().string());
  // Asserted, since aside[0] is used below and exactly one file should have been moved.
  ASSERT_EQ(aside.size(), 1u) << err;
  std::ifstream kept(aside[0], std::ios::binary);
  // The damaged file is kept byte for byte, not emptied or repaired.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
  EXPECT_NE(err.find("warning history " + path + " is damaged (history " + path +
                     ": file is not a database): moved to " + aside[0] + ", starting a new one"),
            std::string::npos)
      << err;
  // From here on the new file is used like any other: a cycle is passed on and its block can be
  // counted at the original path.
  Delivered delivered(path);
  controller::WriterSettings settings;
  settings.round_seconds = 0;
  controller::Writer writer({1}, settings, &history, delivered, {}, [](const std::string&) {});
  writer.Start();
  writer.OnCycleCompleted(Cycle(1, 1));
  ASSERT_TRUE(eventually([&] { return delivered.cycles().size() == 1; }));
  EXPECT_TRUE(writer.Stop());
  EXPECT_EQ(stored_blocks(path, 1), 1);
}

}  // namespace
}  // namespace outputs_test
