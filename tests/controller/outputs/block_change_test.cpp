// A block stored as its change from the unit's previous block: rebuilt
// exactly, nothing stored for a block that differs only in its time stamp,
// a few bytes for the few registers a cycle moves; a change that does not
// fit its block refused. The runs of older files are read as they were.

#include "controller/outputs/block_change.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <string>

namespace outputs_test {
namespace {

using boost::posix_time::time_from_string;

const auto kBefore = time_from_string("2026-03-01 10:00:00");
const auto kNow = time_from_string("2026-03-01 10:00:01");

// A block of the unit's length, its last seven bytes the time stamp.
std::string stamped_block(const boost::posix_time::ptime& time) {
  // Stepping by 7 modulo 251 makes neighbouring bytes differ: byte 35 is 245 and byte 36 wraps to
  // 1.
  std::string block(558, '\0');
  for (std::size_t i = 0; i < 551; ++i) block[i] = static_cast<char>(i * 7 % 251);
  controller::expect_time_stamp(block, time);
  return block;
}

void add(std::string& block, std::size_t at, int difference) {
  block[at] = static_cast<char>(static_cast<unsigned char>(block[at]) + difference);
}

struct ChangeCase {
  const char* name;
  std::function<void(std::string&)> change;
  std::size_t most_bytes;  // what the stored change may take at most
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class BlockChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(BlockChange, RebuildsTheBlockFromThePreviousOne) {
  const std::string previous = stamped_block(kBefore);
  std::string block = stamped_block(kNow);
  GetParam().change(block);

  // The starting point is the previous block already carrying the new stamp, so a block that
  // differs only in its time leaves nothing to encode. The same string is then changed in place by
  // apply_change. The "stale" text shows that encode_change replaces what its output held, since
  // the first case allows zero bytes.
  std::string expected = previous;
  controller::expect_time_stamp(expected, kNow);
  std::string change = "stale";
  controller::encode_change(expected, block, change);
  EXPECT_LE(change.size(), GetParam().most_bytes);
  ASSERT_TRUE(controller::apply_change(expected, change));
  EXPECT_EQ(expected, block);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockChange,
    testing::Values(
        ChangeCase{"only_the_time_stamp", [](std::string&) {}, 0},
        ChangeCase{"a_measurement_one_step_up", [](std::string& b) { add(b, 101, 1); }, 2},
        ChangeCase{"one_register", [](std::string& b) { add(b, 100, -3); add(b, 101, 2); }, 4},
        ChangeCase{"the_first_and_the_last_byte", [](std::string& b) { add(b, 0, 1); add(b, 557, -1); }, 5},
        ChangeCase{"the_first_and_the_last_value", [](std::string& b) { add(b, 0, 4); add(b, 550, -4); }, 5},
        ChangeCase{"across_the_byte_s_ends", [](std::string& b) { b[10] = '\xFF'; b[11] = '\0'; b[12] = '\x80'; b[13] = '\x7F'; }, 12},
        ChangeCase{"twenty_registers_a_few_steps", [](std::string& b) {
                     for (int i = 0; i < 20; ++i) add(b, 41 + 24 * static_cast<std::size_t>(i), i % 7 - 3 + (i % 7 == 3)); }, 30},
        ChangeCase{"scattered", [](std::string& b) { for (std::size_t i = 4; i < 551; i += 40) b[i] ^= 0x55; }, 14 * 3},
        ChangeCase{"every_byte_one_step", [](std::string& b) { for (std::size_t i = 0; i < 558; ++i) add(b, i, 1); }, 558 * 6 / 8 + 3},
        ChangeCase{"every_byte_changed", [](std::string& b) { for (std::size_t i = 0; i < 558; ++i) b[i] = static_cast<char>(~b[i]); }, 558 * 3},
        ChangeCase{"a_time_stamp_of_its_own", [](std::string& b) { controller::expect_time_stamp(b, kBefore); }, 10}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });
// clang-format on

// The bits files hold: one changed byte (1 in order 3), none equal before it
// (0 in order 3), one step up (code 1 in order 1), lowest bit first.
TEST(BlockChange, IsCodedAsFilesHoldIt) {
  const std::string previous(8, '\x10');
  std::string block = previous;
  block[0] = '\x11';
  std::string change;
  controller::encode_change(previous, block, change);
  EXPECT_EQ(change, std::string("\x19\x03", 2));
}

struct BrokenChange {
  const char* name;
  std::string change;
};
void PrintTo(const BrokenChange& c, std::ostream* out) { *out << c.name; }

class RefusedChange : public testing::TestWithParam<BrokenChange> {};

TEST_P(RefusedChange, LeavesTheBlockRefused) {
  std::string block(8, '\x10');
  EXPECT_FALSE(controller::apply_change(block, GetParam().change));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedChange,
    testing::Values(
        BrokenChange{"cut_short", std::string("\x19", 1)},
        BrokenChange{"a_byte_too_many", std::string("\x19\x03\x00", 3)},
        BrokenChange{"padding_not_zero", std::string("\x19\x83", 2)},
        BrokenChange{"no_byte_changed", std::string("\x01", 1)},
        BrokenChange{"more_bytes_than_the_block", std::string("\x22\x00\x00\x00", 4)},
        BrokenChange{"beyond_the_block", std::string("\x29\x0C", 2)},
        BrokenChange{"a_difference_beyond_a_byte", std::string("\x19\x80\x80", 3)},
        BrokenChange{"too_many_leading_zeros", std::string(8, '\0')}),
    [](const testing::TestParamInfo<BrokenChange>& info) { return info.param.name; });
// clang-format on

// Layouts 1 to 4: runs of the number of equal bytes before, the length and
// the bytes.
TEST(BlockChange, ReadsTheRunsOfOlderFiles) {
  std::string block(8, '\x10');
  ASSERT_TRUE(controller::apply_runs(block, std::string("\x01\x02xy\x03\x01z")));
  EXPECT_EQ(block, "\x10xy\x10\x10\x10z\x10");
  for (const std::string& broken : {std::string("\x01\x02x"), std::string("\x80"),
                                    std::string("\xAF\x04\x01x"), std::string("\x00\x09", 2)}) {
    std::string target(8, '\x10');
    EXPECT_FALSE(controller::apply_runs(target, broken)) << broken.size();
  }
}

}  // namespace
}  // namespace outputs_test
