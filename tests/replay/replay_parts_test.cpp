// The parts of a replay in the test's own process: the line that answers
// from a recorded block, the comparison with the recording, the progress.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include "controller/line/replay_line.h"
#include "controller/local_time.h"
#include "controller/replay/comparison.h"
#include "controller/replay/recording.h"
#include "kivrel/link/register_map.h"

namespace {

using controller::Function;
using controller::Outcome;

// A block whose every byte tells where it lies.
std::string numbered_block() {
  std::string block(kivrel::link::kRecordSize, '\0');
  // The values repeat after 251 bytes, not 256, so a read that is off by 256 still shows: byte 256
  // holds 5 where byte 0 holds 0.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  return block;
}

struct ReadCase {
  const char* name;
  Function function;
  int address;
  int count;
  bool answered;
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReplayLineRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ReplayLineRead, AnswersWhatTheBlockHoldsForTheAddressAndRefusesTheRest) {
  const ReadCase& c = GetParam();
  const std::string block = numbered_block();
  controller::ReplayLine line;
  line.AnswerFrom(block);
  controller::Request request;
  request.function = c.function;
  request.address = c.address;
  request.count = c.count;
  controller::Reply reply;
  line.Perform(request, 1, 1.0, reply);
  ASSERT_EQ(reply.outcome, c.answered ? Outcome::Answered : Outcome::Refused) << reply.reason;
  // A refused request, such as the one for address 7000, stops here, so its address is not looked
  // up in the register map below.
  if (!c.answered) return;
  if (c.function == Function::ReadCoils) {
    // The block keeps one byte for a coil, so 32 coils are compared with the 32 bytes from the
    // first coil's offset.
    const auto at = kivrel::link::bit(c.address).offset;
    EXPECT_EQ(std::string(reply.bits.begin(), reply.bits.begin() + c.count),
              block.substr(at, static_cast<std::size_t>(c.count)));
  } else {
    // A register takes two bytes, so 14 registers compare 28. memcmp looks at raw memory, so the
    // reply's words must hold the block's bytes in the same order, not swapped.
    const auto at = kivrel::link::reg(c.address).offset;
    EXPECT_EQ(std::memcmp(reply.words.data(), block.data() + at, 2u * c.count), 0);
  }
}

// PastTheBlockEnd differs from FirstBitBlock by a single coil: 32 from 8001 are answered, 33 are
// refused whole rather than cut short. BitsAtARegisterBlock asks for coils at 3501, where
// RegisterBlock gets registers, so the function counts as well as the address.
INSTANTIATE_TEST_SUITE_P(
    Reads, ReplayLineRead,
    testing::Values(ReadCase{"FirstBitBlock", Function::ReadCoils, 8001, 32, true},
                    ReadCase{"LastBitBlock", Function::ReadCoils, 6201, 8, true},
                    ReadCase{"RegisterBlock", Function::ReadHoldingRegisters, 3501, 14, true},
                    ReadCase{"LastRegisterBlock", Function::ReadHoldingRegisters, 4051, 8, true},
                    ReadCase{"InsideABlock", Function::ReadHoldingRegisters, 8205, 1, true},
                    ReadCase{"PastTheBlockEnd", Function::ReadCoils, 8001, 33, false},
                    ReadCase{"NotPolled", Function::ReadHoldingRegisters, 7000, 1, false},
                    ReadCase{"BitsAtARegisterBlock", Function::ReadCoils, 3501, 1, false},
                    ReadCase{"Write", Function::WriteSingleRegister, 3509, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

controller::AlarmRow change(const std::string& time, bool raised,
                            const std::string& alarm_id = "A1") {
  return {time, 1, "host-" + alarm_id, alarm_id, "name", "text", 2, 1, raised};
}
controller::AnalogRow report(const std::string& time, double value) {
  return {time, 1, "R1", "", value, true};
}

std::string printed(const controller::Comparison& comparison) {
  std::ostringstream out;
  controller::print_comparison(comparison, false, out);
  return out.str();
}

TEST(Comparison, MatchesEachEventOnceAndListsTheRestInTimeOrder) {
  controller::Events recorded{
      {change("2026-01-01T10:00:05", true), change("2026-01-01T10:00:05", true)},
      {report("2026-01-01T10:00:01", 20.5)}};
  controller::Events replayed{{change("2026-01-01T10:00:05", true)},
                              {report("2026-01-01T10:00:01", 20.0)}};
  const auto comparison = controller::compare(recorded, replayed, {{1, "2026-01-01T10:00:09"}});
  EXPECT_EQ(printed(comparison),
            "2026-01-01 10:00:01  unit 1  missing in the replay: analog report: R1 = 20.5\n"
            "2026-01-01 10:00:01  unit 1  only in the replay: analog report: R1 = 20\n"
            "2026-01-01 10:00:05  unit 1  missing in the replay: alarm raised: host-A1 A1 name "
            "\"text\" level 2\n"
            "3 differences\n"
            "unit 1  A1  raised 2 recorded, 1 replayed; active 4 s recorded, 4 s replayed\n");
}

TEST(Comparison, WritesItsTimesInIsoFormWithOffsetAsJson) {
  controller::Events recorded{{change("2026-01-01T10:00:05", true)}, {}};
  const auto comparison = controller::compare(recorded, {}, {{1, "2026-01-01T10:00:09"}});
  std::ostringstream out;
  controller::print_comparison(comparison, true, out);
  const std::string expected =
      "\"time\":\"" +
      controller::iso_time_text(
          boost::posix_time::from_iso_extended_string("2026-01-01T10:00:05")) +
      "\"";
  EXPECT_NE(out.str().find(expected), std::string::npos) << out.str();
}

TEST(Comparison, CountsTheTimeActiveUpToItsUnitsLastCycleForAnAlarmStillRaised) {
  controller::AlarmRow other_unit = change("2026-01-01T10:04:00", true);
  other_unit.device_id = 2;
  controller::Events recorded{
      {change("2026-01-01T10:00:00", true), change("2026-01-01T10:00:30", false),
       change("2026-01-01T10:01:00", true), other_unit},
      {}};
  const auto comparison = controller::compare(
      recorded, recorded, {{1, "2026-01-01T10:02:00"}, {2, "2026-01-01T10:05:00"}});
  EXPECT_TRUE(comparison.differences.empty());
  ASSERT_EQ(comparison.summary.size(), 2u);
  EXPECT_EQ(comparison.summary[0].raised_recorded, 2);
  EXPECT_EQ(comparison.summary[0].raised_replayed, 2);
  EXPECT_DOUBLE_EQ(comparison.summary[0].active_recorded_seconds, 90.0);
  EXPECT_DOUBLE_EQ(comparison.summary[0].active_replayed_seconds, 90.0);
  EXPECT_EQ(comparison.summary[1].device_id, 2u);
  EXPECT_DOUBLE_EQ(comparison.summary[1].active_recorded_seconds, 60.0);
}

TEST(Comparison, GivesARecordedEventTheTimeOfItsCycle) {
  controller::Events recorded{{change("2026-01-01T10:00:01.2", true)},
                              {report("2026-01-01T10:00:00.9", 1)}};
  controller::move_to_cycles(
      recorded, {"2026-01-01T10:00:00", "2026-01-01T10:00:01", "2026-01-01T10:00:02"}, 1);
  EXPECT_EQ(recorded.alarms[0].time, "2026-01-01T10:00:01");
  EXPECT_EQ(recorded.reports[0].time, "2026-01-01T10:00:00");
}

TEST(ReplayProgress, SaysTheShareDoneAndTheTimeLeftEveryFewSeconds) {
  using Clock = controller::ReplayProgress::Clock;
  Clock::time_point now{};
  std::ostringstream out;
  controller::ReplayProgress progress(
      100, [&now] { return now; }, out);
  now += std::chrono::seconds(1);
  progress.Done(10);
  EXPECT_EQ(out.str(), "");
  now += std::chrono::seconds(3);
  progress.Done(40);
  EXPECT_EQ(out.str(), "replay: 40% done, 40 of 100 cycles, about 6 s left\n");
  now += std::chrono::seconds(1);
  progress.Done(50);
  EXPECT_EQ(out.str(), "replay: 40% done, 40 of 100 cycles, about 6 s left\n");
}

}  // namespace
