// Cutting requests out of the bytes on a line, and the frames' check sums.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/frames.h"

namespace sim_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Crc, MatchesTheKnownCheckSumOfAReadRequest) {
  // The two trailing zeros are room for the check sum: append_crc is given 6 bytes, writes at
  // indexes 6 and 7 and returns the new length, 8.
  Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0, 0};
  EXPECT_EQ(sim::append_crc(frame.data(), 6), 8u);
  EXPECT_EQ(frame[6], 0xC5);
  EXPECT_EQ(frame[7], 0xCD);
  EXPECT_TRUE(sim::crc_matches(frame.data(), frame.size()));
  // One flipped data bit under an unchanged check sum must be noticed.
  frame[3] ^= 0x01;
  EXPECT_FALSE(sim::crc_matches(frame.data(), frame.size()));
}

struct SizeCase {
  std::string name;
  Bytes received;
  std::size_t size;  // 0: more bytes needed
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class RtuRequestSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RtuRequestSize, FollowsTheFunctionCode) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(sim::rtu_request_size(c.received.data(), c.received.size()), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RtuRequestSize,
    ::testing::Values(
        SizeCase{"OneByteSaysNothing", {0x01}, 0}, SizeCase{"ReadBits", {0x02, 0x01}, 8},
        SizeCase{"ReadRegisters", {0x02, 0x03, 0x1F}, 8},
        SizeCase{"WriteOneRegister", {0x02, 0x06}, 8},
        SizeCase{"WriteRegistersBeforeTheByteCount", {0x01, 0x10, 0x0D, 0xB5, 0x00, 0x02}, 0},
        SizeCase{"WriteRegistersWithTheByteCount", {0x01, 0x10, 0x0D, 0xB5, 0x00, 0x02, 0x04}, 13},
        SizeCase{"UnknownFunction", {0x01, 0x41}, 4}),
    [](const auto& info) { return info.param.name; });

struct TcpCase {
  std::string name;
  Bytes received;
  long size;  // 0: more bytes needed, -1: not Modbus TCP
};

void PrintTo(const TcpCase& c, std::ostream* out) { *out << c.name; }

class TcpFrameSize : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpFrameSize, FollowsTheHeader) {
  const TcpCase& c = GetParam();
  EXPECT_EQ(sim::tcp_frame_size(c.received.data(), c.received.size()), c.size);
}

INSTANTIATE_TEST_SUITE_P(Frames, TcpFrameSize,
                         ::testing::Values(TcpCase{"HeaderIncomplete", {0, 1, 0, 0, 0, 6}, 0},
                                           TcpCase{"ReadRegisters", {0, 1, 0, 0, 0, 6, 1}, 12},
                                           TcpCase{"OtherProtocol", {0, 1, 0, 1, 0, 6, 1}, -1},
                                           TcpCase{"LengthTooShort", {0, 1, 0, 0, 0, 1, 1}, -1},
                                           TcpCase{
                                               "LengthTooLong", {0, 1, 0, 0, 0x01, 0x00, 1}, -1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sim_test
