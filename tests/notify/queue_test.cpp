// The notification queue on a real SQLite file: numbers that only grow,
// a position per target kept across a reopening, events removed once every
// target is past them, and a bound that drops the oldest and says which.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/notify/queue.h"
#include "tests/simulator/process.h"

namespace {

using controller::notify::EventKind;
using controller::notify::Queue;
using controller::notify::QueuedEvent;

QueuedEvent event_at(const std::string& time) {
  return {0, 1, EventKind::Alarm, 2, "{\"kind\":\"alarm\",\"time\":\"" + time + "\"}"};
}

std::vector<long long> seqs(const std::vector<QueuedEvent>& events) {
  std::vector<long long> numbers;
  for (const auto& event : events) numbers.push_back(event.seq);
  return numbers;
}

class NotifyQueue : public ::testing::Test {
 protected:
  sim_test::TemporaryDirectory dir_;
  std::string path_ = dir_.path() + "/queue.db";
};

TEST_F(NotifyQueue, EachTargetHasItsPositionAcrossAReopening) {
  {
    Queue queue(path_, 100, {"a", "b"});
    for (int i = 0; i < 4; ++i) queue.Add(event_at("t"));
    EXPECT_EQ(queue.Position("a"), 0);
    queue.SetPosition("a", 3);
    queue.SetPosition("b", 1);
    EXPECT_EQ(seqs(queue.After(queue.Position("b"), 10)), (std::vector<long long>{2, 3, 4}));
  }
  Queue queue(path_, 100, {"a", "b"});
  EXPECT_EQ(queue.Position("a"), 3);
  EXPECT_EQ(queue.Position("b"), 1);
  // What both are past is gone.
  EXPECT_EQ(queue.Count(), 3);
  const auto rest = queue.After(0, 10);
  EXPECT_EQ(seqs(rest), (std::vector<long long>{2, 3, 4}));
  EXPECT_EQ(rest.front().kind, EventKind::Alarm);
  EXPECT_EQ(rest.front().level, 2);
  EXPECT_EQ(rest.front().device_id, 1u);
}

TEST_F(NotifyQueue, NumbersGrowAfterTheQueueEmptied) {
  {
    Queue queue(path_, 100, {"a"});
    queue.Add(event_at("t"));
    queue.Add(event_at("t"));
    queue.SetPosition("a", 2);
    EXPECT_EQ(queue.Count(), 0);
  }
  Queue queue(path_, 100, {"a"});
  queue.Add(event_at("t"));
  EXPECT_EQ(seqs(queue.After(0, 10)), (std::vector<long long>{3}));
}

// A target added to the configuration starts with what comes next, not with
// the backlog of the others; one taken out holds nothing back.
TEST_F(NotifyQueue, ANewTargetStartsAfterTheLastEvent) {
  {
    Queue queue(path_, 100, {"old"});
    queue.Add(event_at("t"));
    queue.Add(event_at("t"));
  }
  Queue queue(path_, 100, {"new"});
  EXPECT_EQ(queue.Position("new"), 2);
  EXPECT_EQ(queue.Count(), 0);
}

TEST_F(NotifyQueue, AFullQueueDropsItsOldestTenthAndSaysWhich) {
  Queue queue(path_, 20, {"a"});
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(queue.Add(event_at("time " + std::to_string(i))).count, 0);
  const Queue::Dropped dropped = queue.Add(event_at("time 21"));
  EXPECT_EQ(dropped.count, 2);
  EXPECT_EQ(dropped.first_seq, 1);
  EXPECT_EQ(dropped.last_seq, 2);
  EXPECT_EQ(dropped.first_time, "time 1");
  EXPECT_EQ(dropped.last_time, "time 2");
  EXPECT_EQ(queue.Count(), 19);
  EXPECT_EQ(queue.After(0, 1).front().seq, 3);
}

}  // namespace
