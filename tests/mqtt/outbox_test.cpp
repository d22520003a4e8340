// The outbox against real SQLite files: order, removal, numbers that never
// repeat across restarts, and the bound.
#include "controller/mqtt/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fstream>

#include "controller/startup_error.h"
#include "tests/simulator/process.h"

namespace {

using controller::mqtt::Outbox;

// Serves as the payload maker handed to Add: the outbox picks the number first and passes it in,
// so the text shows which seq was assigned.
std::string numbered(long long seq) { return "message " + std::to_string(seq); }

// Reads what lies after 0 with a limit of 1000, which covers the whole outbox here because seqs
// start at 1 and each bound is at most 100.
std::vector<long long> seqs_of(Outbox& outbox) {
  std::vector<long long> seqs;
  for (const auto& message : outbox.After(0, 1000)) seqs.push_back(message.seq);
  return seqs;
}

class OutboxTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/outbox.db"; }
  sim_test::TemporaryDirectory dir_;
};

TEST_F(OutboxTest, KeepsMessagesInOrderUntilRemovedAndAcrossReopening) {
  {
    // The inner scope closes this outbox before the second one opens the same file, so the later
    // checks read what was stored on disk.
    Outbox outbox(path(), 100);
    for (int i = 0; i < 5; ++i) outbox.Add("unit/" + std::to_string(i), numbered);
    outbox.Remove(2);
    // The first argument is exclusive and the second a limit: after 1, with 2 removed, the next
    // two are 3 and 4.
    const auto after = outbox.After(1, 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].seq, 3);
    EXPECT_EQ(after[0].topic, "unit/2");
    EXPECT_EQ(after[0].payload, "message 3");
    EXPECT_EQ(after[1].seq, 4);
  }
  Outbox reopened(path(), 100);
  EXPECT_EQ(seqs_of(reopened), (std::vector<long long>{1, 3, 4, 5}));
  EXPECT_EQ(reopened.Count(), 4);
}

TEST_F(OutboxTest, NumbersNeverRepeatEvenAfterTheOutboxEmptied) {
  {
    Outbox outbox(path(), 100);
    for (int i = 0; i < 3; ++i) outbox.Add("t", numbered);
    for (long long seq = 1; seq <= 3; ++seq) outbox.Remove(seq);
    EXPECT_EQ(outbox.Count(), 0);
  }
  Outbox reopened(path(), 100);
  const auto added = reopened.Add("t", numbered);
  // No message is left to count on from, so the last number used, 3, has to outlive the messages
  // themselves.
  EXPECT_EQ(added.seq, 4);
  EXPECT_EQ(reopened.After(0, 10).at(0).payload, "message 4");
}

TEST_F(OutboxTest, AFullOutboxDropsItsOldestAndSaysHowMany) {
  Outbox outbox(path(), 20);
  long long dropped = 0;
  for (int i = 0; i < 20; ++i) dropped += outbox.Add("t", numbered).dropped;
  EXPECT_EQ(dropped, 0);
  // The 21st message meets the bound of 20: 2 go, 18 stay and the new one makes 19, numbered 3 to
  // 21.
  const auto added = outbox.Add("t", numbered);
  EXPECT_EQ(added.dropped, 2);  // a tenth of the bound
  EXPECT_EQ(outbox.Count(), 19);
  const auto seqs = seqs_of(outbox);
  EXPECT_EQ(seqs.front(), 3);
  EXPECT_EQ(seqs.back(), 21);
}

TEST_F(OutboxTest, AFileThatIsNoDatabaseIsAStartupError) {
  // The stream is a temporary, so the text is flushed and the file closed before the outbox opens
  // it.
  std::ofstream(path()) << "not a database, just some text that is long enough to be read";
  EXPECT_THROW(Outbox(path(), 10), controller::StartupError);
}

}  // namespace
