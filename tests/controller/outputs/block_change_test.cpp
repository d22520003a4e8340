// A block stored as its change from the unit's previous block: rebuilt
// exactly, nothing stored for a block that differs only in its time stamp.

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
  std::string block(558, '\0');
  for (std::size_t i = 0; i < 551; ++i) block[i] = static_cast<char>(i * 7 % 251);
  controller::expect_time_stamp(block, time);
  return block;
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

  std::string expected = previous;
  controller::expect_time_stamp(expected, kNow);
  std::string change = "stale";
  controller::encode_change(expected, block, change);
  EXPECT_LE(change.size(), GetParam().most_bytes);
  ASSERT_TRUE(controller::apply_change(expected, change));
  EXPECT_EQ(expected, block);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockChange,
    testing::Values(ChangeCase{"only_the_time_stamp", [](std::string&) {}, 0},
                    ChangeCase{"one_register",
                               [](std::string& b) {
                                 b[100] ^= 1;
                                 b[101] ^= 2;
                               },
                               4},
                    ChangeCase{"first_and_last_bytes",
                               [](std::string& b) {
                                 b[0] ^= 1;
                                 b[550] ^= 1;
                               },
                               7},
                    ChangeCase{"near_runs_joined",
                               [](std::string& b) {
                                 b[10] ^= 1;
                                 b[13] ^= 1;
                               },
                               6},
                    ChangeCase{"scattered",
                               [](std::string& b) {
                                 for (std::size_t i = 4; i < 551; i += 40) b[i] ^= 0x55;
                               },
                               14 * 4},
                    ChangeCase{"everything",
                               [](std::string& b) {
                                 for (std::size_t i = 0; i < 551; ++i)
                                   b[i] = static_cast<char>(~b[i]);
                               },
                               560},
                    ChangeCase{"a_time_stamp_of_its_own",
                               [](std::string& b) { controller::expect_time_stamp(b, kBefore); },
                               10}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST(BlockChange, RefusesAChangeThatDoesNotFit) {
  const std::string previous = stamped_block(kBefore);
  std::string block = previous;
  block[557] ^= 1;
  std::string change;
  controller::encode_change(previous, block, change);
  ASSERT_FALSE(change.empty());
  for (const std::string& broken : {change.substr(0, change.size() - 1), std::string("\x80"),
                                    std::string("\xAF\x04\x01x"), std::string("\x00\x05", 2)}) {
    std::string target = previous;
    EXPECT_FALSE(controller::apply_change(target, broken));
  }
}

}  // namespace
}  // namespace outputs_test
