// The polling cycle against a scripted unit, and write acknowledgements.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kivrel/kivrel.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/host_double.h"

namespace {

using test_support::bit_pattern;
using test_support::HostDouble;
using test_support::register_pattern;
using test_support::Request;
using Kind = Request::Kind;

// The cycle as the unit sees it, with where each reply must land.
struct ExpectedBlock {
  Kind kind;
  int address;
  int count;
  // Counted in bytes from the start of the device's data. A bit takes one byte there and a
  // register two, so 32 bits at offset 4 end at 36 and 40 registers at offset 81 end at 161.
  std::size_t offset;
};

// Rows stand in request order, and row i is the step polled in state 11 + i, so the 24 rows cover
// states 11 to 34. The blocks leave no gap: each offset is the previous one plus that block's
// bytes, from 4, just after the device id, up to 535 + 16 = 551. A new row therefore shifts the
// offsets of those after it.
const ExpectedBlock kCycle[] = {
    // clang-format off
    {Kind::ReadBits, 8001, 32, 4},        {Kind::ReadBits, 8033, 8, 36},
    {Kind::ReadBits, 8041, 8, 44},        {Kind::ReadBits, 8049, 3, 52},
    {Kind::ReadBits, 8052, 4, 55},        {Kind::ReadBits, 8056, 20, 59},
    {Kind::ReadBits, 8080, 2, 79},        {Kind::ReadRegisters, 8001, 40, 81},
    {Kind::ReadBits, 8101, 31, 161},      {Kind::ReadRegisters, 8101, 20, 192},
    {Kind::ReadBits, 8133, 31, 232},      {Kind::ReadRegisters, 8133, 20, 263},
    {Kind::ReadBits, 8501, 32, 303},      {Kind::ReadRegisters, 8501, 7, 335},
    {Kind::ReadBits, 8533, 32, 349},      {Kind::ReadRegisters, 8509, 7, 381},
    {Kind::ReadRegisters, 3501, 14, 395}, {Kind::ReadBits, 8201, 32, 423},
    {Kind::ReadRegisters, 8205, 2, 455},  {Kind::ReadBits, 8233, 32, 459},
    {Kind::ReadRegisters, 8221, 2, 491},  {Kind::ReadRegisters, 6201, 16, 495},
    {Kind::ReadBits, 6201, 8, 527},       {Kind::ReadRegisters, 4051, 8, 535},
    // clang-format on
};

// The block the unit's standard replies must produce, built from the cycle
// table alone.
std::vector<unsigned char> expected_block(std::uint32_t device_id) {
  // The 7 bytes from 551 on belong to no polled block and stay zero here; the comparison leaves
  // them out.
  std::vector<unsigned char> block(558, 0);
  std::memcpy(block.data(), &device_id, 4);
  for (const auto& b : kCycle) {
    for (int i = 0; i < b.count; ++i) {
      if (b.kind == Kind::ReadBits) {
        block[b.offset + i] = bit_pattern(b.address, i);
      } else {
        const std::uint16_t word = register_pattern(b.address, i);
        // Copied bytewise because register blocks may start at odd offsets such as 81, where a
        // 16-bit store would be misaligned.
        std::memcpy(&block[b.offset + 2 * i], &word, 2);
      }
    }
  }
  return block;
}

class Polling : public ::testing::Test {
 protected:
  Polling() {
    device.b_mode_ = 2;
    host.Attach(device);
  }
  // The device id and every polled block, 551 bytes in all. Whatever follows in the data is left
  // out, so these comparisons say nothing about it.
  std::vector<unsigned char> polled_area() const {
    const auto* bytes = kivrel::link::bytes_of(device.data_);
    return {bytes, bytes + 551};
  }

  HostDouble host;
  Kivrel device;
};

TEST_F(Polling, FullCycleReadsEveryBlockInOrderAndStoresItInPlace) {
  device.data_.device_id = 0x01020304;
  const std::vector<int> results = host.unit.RunCycle(device);

  std::vector<Request> expected;
  for (const auto& b : kCycle) expected.push_back({b.kind, b.address, b.count, {}});
  EXPECT_EQ(host.unit.requests, expected);
  // One result per reply: 1 for the 23 replies that lead to a further request, 0 for the last,
  // which ends the cycle.
  std::vector<int> expected_results(23, 1);
  expected_results.push_back(0);
  EXPECT_EQ(results, expected_results);
  const auto wanted = expected_block(0x01020304);
  EXPECT_EQ(polled_area(), std::vector<unsigned char>(wanted.begin(), wanted.begin() + 551));
  EXPECT_EQ(host.Calls("SendSP").size(), 1u);
  // The state stays at the last step, 11 + 23 = 34, and does not return to an idle value. By
  // itself it cannot tell a finished cycle from one still waiting for its last reply.
  EXPECT_EQ(device.poll_state_, 34);
}

TEST_F(Polling, AReplyAfterTheCycleCompletedIsIgnoredUntilTheNextCycle) {
  host.unit.RunCycle(device);
  const auto completed = polled_area();
  // The last step reads registers, so if this reply were stored after all, 0xee bytes would show
  // up in the polled area.
  std::memset(device.reg_buf_, 0xee, sizeof device.reg_buf_);  // a late, different reply

  EXPECT_EQ(device.process_payload(0, 0), 1);

  EXPECT_EQ(device.poll_state_, 34);
  EXPECT_EQ(polled_area(), completed);
  EXPECT_EQ(host.Calls("SendSP").size(), 1u);
  EXPECT_EQ(host.Calls("SaveDeviceHistory").size(), 1u);
  // Ignoring replies must end with the next cycle: a second complete run has to save its history
  // again.
  host.unit.RunCycle(device);
  EXPECT_EQ(host.Calls("SaveDeviceHistory").size(), 2u);
}

TEST_F(Polling, EachStepStoresOnlyItsOwnBlock) {
  // A reply of all 0xff bytes at one step shows exactly which bytes it owns.
  for (std::size_t step = 0; step < std::size(kCycle); ++step) {
    // A new device for each step keeps bytes stored in an earlier round from being taken for this
    // step's.
    Kivrel fresh;
    fresh.b_mode_ = 2;
    HostDouble other;
    other.Attach(fresh);
    std::size_t answered = 0;
    // Both buffers are filled alike, so the responder need not know whether the step reads bits or
    // registers. All other steps are answered with zeros, which leaves 0xff only where the chosen
    // step stored it.
    other.unit.responder = [&](SPModbus& d, const Request& r) {
      std::memset(d.bit_buf_, answered == step ? 0xff : 0, sizeof d.bit_buf_);
      std::memset(d.reg_buf_, answered == step ? 0xff : 0, sizeof d.reg_buf_);
      (void)r;
      ++answered;
    };
    other.unit.RunCycle(fresh);
    const auto& b = kCycle[step];
    // For step index 7, 40 registers at offset 81, this gives 80 bytes, so exactly bytes 81 to 160
    // must be 0xff.
    const std::size_t bytes = b.kind == Kind::ReadBits ? b.count : 2 * b.count;
    const auto* data = kivrel::link::bytes_of(fresh.data_);
    for (std::size_t i = 0; i < 551; ++i) {
      const bool owned = i >= b.offset && i < b.offset + bytes;
      // The check runs over the whole polled area, so a block written one byte too far fails as
      // surely as one left short. The message adds 11 to turn the table index into the poll state.
      ASSERT_EQ(data[i], owned ? 0xff : 0) << "step " << step + 11 << " byte " << i;
    }
  }
}

TEST_F(Polling, RefreshInTheMiddleOfACycleStartsOver) {
  device.RefreshStatus();
  // The refresh enters state 11 and each answer moves one step on, so nine answers lead to state
  // 20.
  for (int i = 0; i < 9; ++i) host.unit.Answer(device);
  ASSERT_EQ(device.poll_state_, 20);

  // Without clearing, the requests of the abandoned cycle would hide that the restart sends
  // exactly one, for the first block.
  host.unit.requests.clear();
  EXPECT_EQ(device.RefreshStatus(), 1);
  EXPECT_EQ(device.poll_state_, 11);
  EXPECT_EQ(host.unit.requests, (std::vector<Request>{{Kind::ReadBits, 8001, 32, {}}}));
  EXPECT_TRUE(host.Calls("SendSP").empty());
}

TEST_F(Polling, AnInterruptedCycleNeverCompletes) {
  device.RefreshStatus();
  for (int i = 0; i < 5; ++i) host.unit.Answer(device);
  device.poll_state_ = 310;  // a command took over the line
  // The outstanding poll request is dropped, so the reply handed in next belongs to no step of the
  // cycle.
  host.unit.pending.reset();
  EXPECT_EQ(device.process_payload(0, 0), 1);
  EXPECT_TRUE(host.Calls("SendSP").empty());
  EXPECT_FALSE(device.data_ready_);
}

TEST_F(Polling, StatesThatAreNoStepIgnoreReplies) {
  // The values include the direct neighbours of states that do react: 10 and 35 enclose the
  // polling steps, and 99, 101, 105, 205, 207 and 211 lie next to the write states 100, 102, 106,
  // 206 and 210. A range check that is off by one shows up here.
  for (int state : {0, 10, 35, 99, 101, 105, 205, 207, 211, 310, 320, 1000}) {
    device.poll_state_ = state;
    // No acknowledgement sets -1, as the outcomes are 0, 1 and 3, so any change to the result
    // becomes visible.
    device.ctrl_result_ = -1;
    device.reg_buf_[0] = 0;
    const auto before = polled_area();
    EXPECT_EQ(device.process_payload(0, 0), 1) << state;
    EXPECT_EQ(device.poll_state_, state);
    EXPECT_EQ(device.ctrl_result_, -1) << state;
    EXPECT_EQ(polled_area(), before);
  }
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(Polling, FailedRequestOnlyLogs) {
  device.RefreshStatus();
  host.unit.Answer(device);
  testing::internal::CaptureStdout();
  EXPECT_EQ(device.on_error(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
  // The error neither advances nor resets the cycle: after one answer the device waits in state 12
  // and still does so afterwards.
  EXPECT_EQ(device.poll_state_, 12);
}

TEST(PollingPath, StoresRepliesWithoutAllocating) {
  host::Services quiet_line;  // takes requests and answers none by itself
  Kivrel device;
  device.AttachServices(&quiet_line);
  test_support::AllocationCounter allocations;
  device.RefreshStatus();
  // Replies are handed in directly for states 11 to 33. The loop stops before the reply in state
  // 34, so what the end of a cycle does lies outside the count.
  for (int step = 11; step < 34; ++step) ASSERT_EQ(device.process_payload(0, 0), 1);
  EXPECT_EQ(allocations.count(), 0u);
}

// A write awaiting its acknowledgement, and the reply's first two words.
struct PendingWrite {
  // State 210 expects 16 in word0 and ctrl_value in word1. The other states tested compare word0
  // with ctrl_value, and the 102 case with 9 in word1 shows that the second word does not count
  // there.
  int state;
  int ctrl_value;
  std::uint16_t word0;
  std::uint16_t word1;
};

struct AckCase {
  const char* name;
  PendingWrite write;
  int result;  // ctrl_result_ afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const AckCase& c, std::ostream* out) { *out << c.name; }

// Success has two values: 0 in states 100, 102, 106 and 110, and 1 in states 206 and 210. A
// mismatch gives 3 in both groups.
constexpr int kSignalWriteMatched = 0;
constexpr int kRegisterWriteMatched = 1;
constexpr int kMismatch = 3;

class Acknowledgement : public ::testing::TestWithParam<AckCase> {};

TEST_P(Acknowledgement, SetsTheResultAndEndsTheTransaction) {
  const PendingWrite& write = GetParam().write;
  HostDouble host;
  Kivrel device;
  host.Attach(device);
  device.poll_state_ = write.state;
  device.ctrl_value_ = write.ctrl_value;
  device.reg_buf_[0] = write.word0;
  device.reg_buf_[1] = write.word1;

  // The return value is 0 for a match and a mismatch alike; only ctrl_result_ tells them apart.
  // The state also stays as it was, and the one call to the host is Reset.
  EXPECT_EQ(device.process_payload(0, 0), 0);
  EXPECT_EQ(device.ctrl_result_, GetParam().result);
  EXPECT_EQ(device.poll_state_, write.state);
  EXPECT_EQ(host.CallNames(), std::vector<std::string>{"Reset"});
}

INSTANTIATE_TEST_SUITE_P(
    States, Acknowledgement,
    ::testing::Values(AckCase{"on_echoed", {100, 1, 1, 0}, kSignalWriteMatched},
                      AckCase{"on_wrong_echo", {100, 1, 0, 0}, kMismatch},
                      AckCase{"off_echoed", {102, 0, 0, 9}, kSignalWriteMatched},
                      AckCase{"off_wrong_echo", {102, 0, 1, 0}, kMismatch},
                      AckCase{"supply_air_echoed", {106, 250, 250, 0}, kSignalWriteMatched},
                      AckCase{"supply_air_wrong_echo", {106, 250, 251, 0}, kMismatch},
                      AckCase{"humidity_echoed", {110, 950, 950, 0}, kSignalWriteMatched},
                      AckCase{"humidity_echo_in_word_1", {110, 950, 0, 950}, kMismatch},
                      AckCase{"register_echoed", {206, 4660, 4660, 0}, kRegisterWriteMatched},
                      AckCase{"register_wrong_echo", {206, 4660, 4661, 0}, kMismatch},
                      AckCase{
                          "register_ffff_as_minus_1", {206, -1, 0xffff, 0}, kRegisterWriteMatched},
                      AckCase{"registers_echoed", {210, 4, 16, 4}, kRegisterWriteMatched},
                      AckCase{"registers_wrong_function", {210, 4, 6, 4}, kMismatch},
                      AckCase{"registers_wrong_count", {210, 4, 16, 3}, kMismatch},
                      AckCase{"registers_words_swapped", {210, 4, 4, 16}, kMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
