// Rebuilding the snapshot from the device's block: when it is rebuilt, what
// the document holds, and the lock around it.

#include <gtest/gtest.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivrel/kivrel.h"
#include "kivrel/link/register_map.h"
#include "tests/snapshot/block.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/host_double.h"

namespace {

using kivrel::link::bit;
using kivrel::link::reg;
using test_support::HostDouble;

// The key of the text made from the block's time stamp. It is one of the two members that come on
// top of the 283 rows.
const char* const kUpdateTime = "更新时间";

class GenJsonData : public ::testing::Test {
 protected:
  // Every test starts with a device that has completed no cycle, so json_data_ is still null until
  // a test completes one and asks for a rebuild.
  GenJsonData() {
    device.b_mode_ = 2;  // no engine: the snapshot is rebuilt only on request
    host.Attach(device);
  }

  // Completes a cycle with the block as it stands.
  void CompleteCycle() {
    // Captures what the device prints during the cycle, to keep it out of the test's output.
    testing::internal::CaptureStdout();
    device.RoundDone();
    testing::internal::GetCapturedStdout();
  }

  std::string Text() const { return Json::FastWriter().write(device.json_data_); }

  // A text as the writer quotes it, without the line end.
  static std::string Quoted(const char* text) {
    // Using the same writer for the expected text gives the same quoting and escaping of the
    // Chinese characters as in the document. The writer ends its text with a line feed, which the
    // next line cuts off.
    const std::string written = Json::FastWriter().write(Json::Value(text));
    return written.substr(0, written.size() - 1);
  }

  // Declared before the device, so it is destroyed after it and outlives the device it is attached
  // to.
  HostDouble host;
  Kivrel device;
};

// A rebuild before any completed cycle must not publish the still empty block as if it were data.
TEST_F(GenJsonData, LeavesTheSnapshotNullBeforeTheFirstCycle) {
  device.GenJsonData();
  EXPECT_TRUE(device.json_data_.isNull());
}

TEST_F(GenJsonData, WritesEveryRowEveryFlagAndTheUpdateTime) {
  CompleteCycle();
  device.GenJsonData();
  const Json::Value& document = device.json_data_;
  ASSERT_TRUE(document.isObject());
  // 283 row members, plus "AlertArray" and the update time.
  EXPECT_EQ(document.size(), 283u + 2u);
  ASSERT_TRUE(document["AlertArray"].isObject());
  EXPECT_EQ(document["AlertArray"].size(), 166u);
  EXPECT_EQ(document[kUpdateTime], Json::Value("2024-3-5 8:7:9"));
  for (const std::string& key : document.getMemberNames()) {
    if (key == "AlertArray") continue;
    // Rows give texts or reals, never integers, booleans or null. The update time is a text and
    // passes as well.
    const Json::ValueType type = document[key].type();
    EXPECT_TRUE(type == Json::stringValue || type == Json::realValue) << key;
  }
  for (const Json::Value& flag : document["AlertArray"]) EXPECT_TRUE(flag.isBool());
  EXPECT_EQ(device.update_time_, device.last_update_);
}

TEST_F(GenJsonData, WritesWholeNumbersAsReals) {
  test_blocks::store(device.data_, reg(3512), 30);
  CompleteCycle();
  device.GenJsonData();
  // The comma ends the number, so 30.05 would not match by accident.
  EXPECT_NE(Text().find(Quoted("参数设定启动延时") + ":30.0,"), std::string::npos);
}

// The parts of the time are written without leading zeros, so minute 0 gives "23:0:59".
TEST_F(GenJsonData, UpdateTimeComesFromTheBlocksStamp) {
  host.unit.now = boost::posix_time::ptime(boost::gregorian::date(2031, 12, 1),
                                           boost::posix_time::time_duration(23, 0, 59));
  CompleteCycle();
  device.GenJsonData();
  EXPECT_EQ(device.json_data_[kUpdateTime], Json::Value("2031-12-1 23:0:59"));
}

TEST_F(GenJsonData, ASecondCallWithoutANewCycleChangesNothing) {
  CompleteCycle();
  device.GenJsonData();
  const std::string before = Text();
  test_blocks::store(device.data_, bit(8017), 1);  // polled, cycle not complete
  // Neither a changed value nor a changed stamp in the block may start a rebuild; only a completed
  // cycle does.
  device.data_.time_stamp.second = 30;
  device.GenJsonData();
  EXPECT_EQ(Text(), before);
}

// The stamp has a resolution of one second, so comparing time texts would miss the second and
// third sets of data here. Each must still be published: first 45 from a cycle, then 46 from a
// cached block.
TEST_F(GenJsonData, PublishesEveryNewCycleAlsoWithinOneSecond) {
  CompleteCycle();
  device.GenJsonData();

  test_blocks::store(device.data_, reg(3512), 45);
  CompleteCycle();  // the same second
  device.GenJsonData();
  EXPECT_EQ(device.json_data_["参数设定启动延时"], Json::Value(45.0));

  std::vector<unsigned char> cached(kivrel::link::bytes_of(device.data_),
                                    kivrel::link::bytes_of(device.data_) + 558);
  // Replaces the first byte of the word. On a little-endian machine 45 is stored as the bytes 45
  // and 0, so the word becomes 46.
  cached[kivrel::link::reg(3512).offset] = 46;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device.LoadFromCache(cached.data(), 558));  // still the same second
  testing::internal::GetCapturedStdout();
  device.GenJsonData();
  EXPECT_EQ(device.json_data_["参数设定启动延时"], Json::Value(46.0));
  EXPECT_EQ(device.json_data_[kUpdateTime], Json::Value("2024-3-5 8:7:9"));
}

TEST_F(GenJsonData, OverwritesItsMembersAndKeepsOthers) {
  CompleteCycle();
  device.GenJsonData();
  // A null member that is no row's key stands for one added by someone else; the rebuild must
  // leave it in place, which makes the third extra member counted below.
  device.json_data_["looked up by a rule"] = Json::Value();
  device.json_data_["参数设定启动延时"] = "stale";
  host.unit.Advance(1);
  CompleteCycle();
  device.GenJsonData();
  EXPECT_TRUE(device.json_data_.isMember("looked up by a rule"));
  EXPECT_EQ(device.json_data_["参数设定启动延时"], Json::Value(0.0));
  EXPECT_EQ(device.json_data_.size(), 283u + 3u);
}

// The first rebuild creates the members, and the second brings a time text of 15 characters after
// one of 14. The third can then reuse what exists, even though a number turns into a text and a
// flag changes.
TEST_F(GenJsonData, RebuildsWithoutNewMembersOrTemporaryStrings) {
  // Two rebuilds first: the time texts of 8:7:10 and 8:7:11 are equally long.
  CompleteCycle();
  device.GenJsonData();
  host.unit.Advance(1);
  CompleteCycle();
  device.GenJsonData();
  test_blocks::store(device.data_, reg(8003), 0x8000);
  test_blocks::store(device.data_, bit(8017), 1);
  host.unit.Advance(1);
  CompleteCycle();
  // Counting starts after the cycle is complete, so only the rebuild is measured. The count is
  // checked before the later expectations build values of their own.
  test_support::AllocationCounter allocations;
  device.GenJsonData();
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(device.json_data_["室内机组状态送风温度"], Json::Value("传感器故障"));
  EXPECT_EQ(device.json_data_["AlertArray"]["室内机组状态电源故障/A路电源故障"], Json::Value(true));
  EXPECT_EQ(device.json_data_[kUpdateTime], Json::Value("2024-3-5 8:7:11"));
}

TEST_F(GenJsonData, WaitsForTheSnapshotLock) {
  CompleteCycle();
  std::atomic<bool> done{false};
  std::unique_lock<std::mutex> held(device.data_mutex_);
  std::thread rebuild([&] {
    device.GenJsonData();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // While this thread holds the lock the rebuild cannot finish, so a correct device passes however
  // the threads are scheduled.
  EXPECT_FALSE(done);
  // Must come before the join, or both threads would wait for each other forever.
  held.unlock();
  rebuild.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(device.json_data_.isObject());
}

// Looking up a member by name in an array value throws Json::LogicError, which ends the rebuild
// midway.
TEST_F(GenJsonData, ReleasesTheLockWhenTheDocumentThrows) {
  CompleteCycle();
  device.json_data_ = Json::Value(Json::arrayValue);
  EXPECT_THROW(device.GenJsonData(), Json::LogicError);
  // Succeeds only if the exception released the mutex. The lock taken here must be given back,
  // because destroying a locked mutex is undefined.
  ASSERT_TRUE(device.data_mutex_.try_lock());
  device.data_mutex_.unlock();
}

}  // namespace
