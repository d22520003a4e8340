// One target's delivery on a test clock, with a transport that records what
// it was handed and fails when told: grouping within the window, order, the
// position moved only on success, the back-off, and the target's filters.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "controller/notify/delivery.h"
#include "tests/simulator/process.h"

namespace {

using namespace std::chrono_literals;
using controller::notify::Delivery;
using controller::notify::EventKind;
using controller::notify::Outcome;
using controller::notify::Queue;
using controller::notify::QueuedEvent;
using controller::notify::Target;
using controller::notify::target_key;

class RecordingTransport : public controller::notify::Transport {
 public:
  Outcome Send(const std::vector<QueuedEvent>& events) override {
    std::vector<long long> seqs;
    for (const auto& event : events) seqs.push_back(event.seq);
    sent.push_back(seqs);
    if (!failures.empty() && failures.front()) {
      failures.pop_front();
      return {false, "answered HTTP status 500"};
    }
    if (!failures.empty()) failures.pop_front();
    return {true, ""};
  }
  std::vector<std::vector<long long>> sent;
  std::deque<bool> failures;  // true: the next send fails
};

using Seqs = std::vector<std::vector<long long>>;

class NotifyDelivery : public ::testing::Test {
 protected:
  NotifyDelivery() { target_.group_seconds = 30; }

  Queue& OpenQueue() {
    queue_ = std::make_unique<Queue>(dir_.path() + "/queue.db", 10000,
                                     std::vector<std::string>{target_key(target_)});
    return *queue_;
  }
  void Add(EventKind kind, unsigned unit = 1, int level = 2) {
    queue_->Add({0, unit, kind, level, "{\"kind\":\"alarm\"}"});
  }
  // Steps while the delivery is due at the test's time; the time it wants next.
  std::optional<Delivery::Clock::time_point> Run(Delivery& delivery) {
    for (int i = 0; i < 1000; ++i) {
      const auto next = delivery.Step(now_);
      if (!next || *next > now_) return next;
    }
    ADD_FAILURE() << "never settles";
    return std::nullopt;
  }

  sim_test::TemporaryDirectory dir_;
  Target target_;
  std::unique_ptr<Queue> queue_;
  RecordingTransport transport_;
  Delivery::Clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(NotifyDelivery, ABurstWithinTheWindowIsOneMessage) {
  Delivery delivery(target_, OpenQueue(), transport_);
  EXPECT_EQ(Run(delivery), std::nullopt);
  for (int i = 0; i < 20; ++i) Add(EventKind::Alarm);
  EXPECT_EQ(Run(delivery), now_ + 30s);
  now_ += 10s;
  Add(EventKind::Communication);
  EXPECT_EQ(Run(delivery), now_ + 20s);
  EXPECT_TRUE(transport_.sent.empty());
  now_ += 20s;
  EXPECT_EQ(Run(delivery), std::nullopt);
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].size(), 21u);
  EXPECT_EQ(transport_.sent[0].front(), 1);
  EXPECT_EQ(transport_.sent[0].back(), 21);
  EXPECT_EQ(queue_->Count(), 0);
}

// A failed message is sent again, the same events, after 1, 2, 4 s...; the
// position stays until the target took it, also across a restart.
TEST_F(NotifyDelivery, RetriedWithABackOffUntilDelivered) {
  target_.group_seconds = 0;
  transport_.failures = {true, true, true};
  {
    Delivery delivery(target_, OpenQueue(), transport_);
    Add(EventKind::Alarm);
    Add(EventKind::Alarm);
    EXPECT_EQ(Run(delivery), now_ + 1s);
    now_ += 1s;
    EXPECT_EQ(Run(delivery), now_ + 2s);
    now_ += 1s;
    EXPECT_EQ(Run(delivery), now_ + 1s);  // not before its time
    EXPECT_EQ(transport_.sent.size(), 2u);
  }
  // The controller restarts: the position was never moved.
  Delivery delivery(target_, OpenQueue(), transport_);
  EXPECT_EQ(Run(delivery), now_ + 1s);
  now_ += 1s;
  Add(EventKind::Alarm);
  EXPECT_EQ(Run(delivery), std::nullopt);
  EXPECT_EQ(transport_.sent, (Seqs{{1, 2}, {1, 2}, {1, 2}, {1, 2, 3}}));
}

TEST_F(NotifyDelivery, TheBackOffGrowsToFiveMinutes) {
  target_.group_seconds = 0;
  transport_.failures.assign(20, true);
  Delivery delivery(target_, OpenQueue(), transport_);
  Add(EventKind::Alarm);
  std::vector<long long> waits;
  for (int i = 0; i < 11; ++i) {
    const auto next = Run(delivery);
    ASSERT_TRUE(next);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*next - now_).count());
    now_ = *next;
  }
  EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
}

// What the target does not want moves its position on without a message.
TEST_F(NotifyDelivery, FiltersByKindUnitAndLevel) {
  target_.group_seconds = 0;
  target_.min_level = 2;
  target_.units = {1};
  Delivery delivery(target_, OpenQueue(), transport_);
  Add(EventKind::Alarm, 1, 1);          // 1: below the level
  Add(EventKind::Alarm, 2, 3);          // 2: another unit
  Add(EventKind::Command, 1);           // 3: commands not asked for
  Add(EventKind::Communication, 1, 0);  // 4: no level to meet
  Add(EventKind::Alarm, 1, 2);          // 5
  EXPECT_EQ(Run(delivery), std::nullopt);
  EXPECT_EQ(transport_.sent, (Seqs{{4, 5}}));
  Add(EventKind::Alarm, 2, 3);
  EXPECT_EQ(Run(delivery), std::nullopt);
  EXPECT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(queue_->Count(), 0);
}

// A backlog goes out in messages of at most 100, one after the other.
TEST_F(NotifyDelivery, ABacklogGoesInMessagesOfAHundred) {
  target_.group_seconds = 5;
  Delivery delivery(target_, OpenQueue(), transport_);
  for (int i = 0; i < 250; ++i) Add(EventKind::Alarm);
  EXPECT_EQ(Run(delivery), now_ + 5s);
  now_ += 5s;
  EXPECT_EQ(Run(delivery), std::nullopt);
  ASSERT_EQ(transport_.sent.size(), 3u);
  EXPECT_EQ(transport_.sent[0].size(), 100u);
  EXPECT_EQ(transport_.sent[1].front(), 101);
  EXPECT_EQ(transport_.sent[2].back(), 250);
}

// Before the controller stops, what waits in its window is sent at once.
TEST_F(NotifyDelivery, FlushSendsWhatWaitsInTheWindow) {
  Delivery delivery(target_, OpenQueue(), transport_);
  Add(EventKind::Alarm);
  EXPECT_EQ(Run(delivery), now_ + 30s);
  delivery.Flush(now_);
  EXPECT_EQ(transport_.sent, (Seqs{{1}}));
}

}  // namespace
