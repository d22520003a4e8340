// The status board from the poller's events, and the --status file written
// from it.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "controller/local_time.h"
#include "controller/outputs/block_change.h"
#include "controller/outputs/block_snapshot.h"
#include "controller/outputs/status_board.h"
#include "controller/outputs/status_file.h"
#include "tests/snapshot/golden.h"

namespace outputs_test {
namespace {

using boost::posix_time::time_from_string;
using controller::StatusBoard;

// Feeds hand-made poller events to a StatusBoard and reads the result back through Unit, then does
// the same through the status file and the JSON made from a raw block. The board holds the state;
// StatusFile is given a reference to it and writes from it when WriteQueued or Write is called.
// Two fixed times five minutes apart show which event a time was taken from: kStart is the board's
// start, kLater the time of most events.
const controller::LocalTime kStart = time_from_string("2026-03-01 10:00:00");
const controller::LocalTime kLater = time_from_string("2026-03-01 10:05:00");

// Alarms made here are alike but for the running number and the raised flag, so a board that
// matched them by id or alarm_id would mix them up.
controller::AlarmChanged alarm(unsigned seq, bool raised) {
  controller::AlarmChanged event;
  event.device_id = 7;
  event.time = kLater;
  event.id = "0401";
  event.alarm_id = "12017";
  event.name = "power";
  event.text = "A";
  event.level = 2;
  event.seq = seq;
  event.raised = raised;
  return event;
}

TEST(StatusBoard, CountsTheCyclesOfEachUnitAndKeepsTheLastError) {
  StatusBoard board({7, 8}, kStart, false);
  // A completed cycle numbered 0 does not add to the count: two completed events are sent and
  // cycles_completed is 1.
  board.OnCycleCompleted({7, 0, kStart, "cached", 5156, "", 0, 0});
  board.OnCycleCompleted({7, 1, kLater, "block", 5156, "", 0.5, 1});
  board.OnCycleFailed({7, kLater, "function 3 at 0 count 1 failed: Connection timed out", 2});
  const auto unit = board.Unit(7);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->cycles_completed, 1);
  EXPECT_EQ(unit->cycles_failed, 1);
  // Retries are summed over completed and failed cycles alike: 0 + 1 + 2 = 3.
  EXPECT_EQ(unit->requests_retried, 3);
  ASSERT_TRUE(unit->last_cycle.has_value());
  EXPECT_EQ(*unit->last_cycle, kLater);
  EXPECT_EQ(unit->last_cycle_seconds, 0.5);
  EXPECT_EQ(unit->last_error, "function 3 at 0 count 1 failed: Connection timed out");
  // Units are known from the constructor's list, so 8 exists with zero counts before its first
  // event, while 9, which was not listed, gives an empty optional.
  const auto other = board.Unit(8);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->cycles_completed, 0);
  EXPECT_FALSE(board.Unit(9).has_value());
}

TEST(StatusBoard, KeepsTheActiveAlarmsApartByTheirRunningNumber) {
  StatusBoard board({7}, kStart, false);
  board.OnAlarmChanged(alarm(1, true));
  board.OnAlarmChanged(alarm(2, true));
  // Clearing number 1 must leave number 2 active, although both carry the same id and alarm_id.
  board.OnAlarmChanged(alarm(1, false));
  const auto unit = board.Unit(7);
  ASSERT_EQ(unit->active_alarms.size(), 1u);
  EXPECT_EQ(unit->active_alarms[0].seq, 2u);
  EXPECT_EQ(unit->active_alarms[0].since, kLater);
  // The list of changes also records the clearing, so it has three entries while one alarm is
  // active.
  ASSERT_EQ(unit->recent_alarm_changes.size(), 3u);
  EXPECT_FALSE(unit->recent_alarm_changes.back().raised);
}

TEST(StatusBoard, FollowsTheCommunicationStateAndKeepsTheLatestEvents) {
  StatusBoard board({7}, kStart, false);
  EXPECT_TRUE(board.Unit(7)->online);
  EXPECT_EQ(board.Unit(7)->since, kStart);
  // Two events more than the board keeps, so those with reasons "0" and "1" drop out and the list
  // starts at "2".
  const std::size_t sent = StatusBoard::kRecent + 2;
  for (std::size_t i = 0; i < sent; ++i)
    board.OnCommunicationChanged({7, kStart + boost::posix_time::seconds(static_cast<long>(i)),
                                  i % 2 == 0, std::to_string(i)});
  const auto unit = board.Unit(7);
  // The last i is kRecent + 1 and even numbers mean online, so ending offline relies on kRecent
  // being even. Each event flips the state, which is why since is the time of the last one.
  EXPECT_FALSE(unit->online);
  EXPECT_EQ(unit->since, kStart + boost::posix_time::seconds(static_cast<long>(sent - 1)));
  ASSERT_EQ(unit->recent_communication.size(), StatusBoard::kRecent);
  EXPECT_EQ(unit->recent_communication.front().reason, "2");
  EXPECT_EQ(unit->recent_communication.back().reason, std::to_string(sent - 1));
}

// The board keeps the block, not the snapshot text, and never asks for it;
// a board that keeps none holds none.
TEST(StatusBoard, KeepsTheLastBlockOnlyWhenAskedAndNeverTheSnapshotText) {
  StatusBoard keeping({7}, kStart, true);
  StatusBoard not_keeping({7}, kStart, false);
  const controller::CycleCompleted cycle{7, 1, kLater, "block", 5156, "{\"a\":1}", 0.5, 0};
  // Both boards get the same event with a snapshot text in it, so the constructor's flag alone
  // accounts for the difference in the block.
  for (StatusBoard* board : {&keeping, &not_keeping}) {
    EXPECT_FALSE(board->WantsSnapshot(cycle));
    board->OnCycleCompleted(cycle);
  }
  EXPECT_EQ(keeping.Unit(7)->block, "block");
  EXPECT_EQ(not_keeping.Unit(7)->block, "");
}

// The document made from a block is the one the device gives for it (code
// 801's text, kept as golden files), byte for byte once written compactly.
// The golden files are of the blocks as a cache hands them over, which
// stamps them with the time of the hand-over; a block the device stores
// carries the time of its cycle the same way.
class SnapshotOfBlock : public testing::TestWithParam<const char*> {};

TEST_P(SnapshotOfBlock, IsTheDevicesSnapshotOfTheBlock) {
  std::ifstream in(std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/" + GetParam() + ".block",
                   std::ios::binary);
  std::string block{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // An assertion, because the steps below need a full block; a file that could not be opened reads
  // as an empty string and ends the test here.
  ASSERT_EQ(block.size(), 558u);
  controller::expect_time_stamp(block, time_from_string("2024-03-05 08:07:09"));
  const std::string golden = test_golden::compact_text(test_golden::file_text(GetParam()));
  EXPECT_EQ(Json::FastWriter().write(controller::snapshot_of_block(block)), golden);
  // One byte short, 557 instead of 558, gives a null value rather than a document made from
  // shifted bytes.
  EXPECT_TRUE(controller::snapshot_of_block(block.substr(1)).isNull());
}

INSTANTIATE_TEST_SUITE_P(Blocks, SnapshotOfBlock, testing::Values("zero", "random", "plausible"),
                         [](const auto& info) { return std::string(info.param); });

// The process id in the name keeps test processes that run at the same time from writing each
// other's files.
std::string temporary_path(const std::string& name) {
  return testing::TempDir() + "/" + std::to_string(getpid()) + "." + name;
}

TEST(StatusFile, HoldsAnObjectPerUnit) {
  StatusBoard board({7, 8}, kStart, false);
  board.OnCycleCompleted({7, 1, kLater, "block", 5156, "", 0.25, 0});
  // The failed cycle supplies the count and the error text; the communication event after it
  // supplies the offline state and its time.
  board.OnCycleFailed({8, kLater, "line x: cannot connect: Connection refused", 0});
  board.OnCommunicationChanged({8, kLater, false, "line x: cannot connect: Connection refused"});
  const std::string path = temporary_path("status.json");
  controller::StatusFile file(board, path);
  // This event goes to the file and not to the board. The second unit's cycles_failed stays 1 and
  // its error keeps its text, which shows that the content comes from the board and not from the
  // event.
  file.OnCycleFailed({8, kLater, "", 0});
  file.WriteQueued();

  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The text is already in memory, so the file can go before the assertions, any of which may end
  // the test early.
  std::remove(path.c_str());
  Json::Value document;
  ASSERT_TRUE(Json::Reader().parse(text, document)) << text;
  ASSERT_EQ(document.size(), 2u) << text;
  const Json::Value& first = document[0];
  EXPECT_EQ(first["device_id"], 7);
  EXPECT_EQ(first["state"], "online");
  EXPECT_EQ(first["since"], controller::iso_time_text(kStart));
  EXPECT_EQ(first["last_cycle"], controller::iso_time_text(kLater));
  // 0.25 is exact in binary, so comparing for equality holds after the trip through text.
  EXPECT_EQ(first["last_cycle_seconds"], 0.25);
  EXPECT_EQ(first["cycles_completed"], 1);
  EXPECT_EQ(first["cycles_failed"], 0);
  EXPECT_EQ(first["last_error"], "");
  const Json::Value& second = document[1];
  EXPECT_EQ(second["state"], "offline");
  EXPECT_EQ(second["since"], controller::iso_time_text(kLater));
  // A unit that has completed no cycle has null here, not an empty string or the start time.
  EXPECT_TRUE(second["last_cycle"].isNull());
  EXPECT_EQ(second["cycles_failed"], 1);
  EXPECT_EQ(second["last_error"], "line x: cannot connect: Connection refused");
}

TEST(StatusFile, ThatCannotBeWrittenStopsTheRun) {
  StatusBoard board({7}, kStart, false);
  // The parent folder does not exist, so the file cannot be created; Write reports that by
  // throwing OutputError and not by a return value.
  controller::StatusFile file(board, temporary_path("missing-folder/status.json"));
  EXPECT_THROW(file.Write(), controller::OutputError);
}

}  // namespace
}  // namespace outputs_test
