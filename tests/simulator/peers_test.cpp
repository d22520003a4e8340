// mbpoll, an independent Modbus master, against the simulated unit over TCP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivrel/link/register_map.h"
#include "tests/simulator/sim_fixture.h"

namespace sim_test {
namespace {

using kivrel::link::Space;

class MbpollAgainstSim : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a simulator that never told its
  // address.
  void SetUp() override { ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error(); }

  // mbpoll with PDU addresses, one poll, on the unit's port: reads `count`
  // points, or writes `values`.
  Finished mbpoll(Space space, int address, int count,
                  const std::vector<std::string>& values = {}) {
    std::vector<std::string> argv{MBPOLL_PATH,
                                  "-0",
                                  "-1",
                                  "-o",
                                  "2",
                                  "-p",
                                  sim.port(),
                                  "-t",
                                  space == Space::Bit ? "0" : "4",
                                  "-r",
                                  std::to_string(address)};
    if (values.empty()) argv.insert(argv.end(), {"-c", std::to_string(count)});
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), values.begin(), values.end());
    return run_program(argv);
  }

  // The value mbpoll printed for an address, or -1.
  static long value_at(const Finished& read, int address) {
    // The brackets keep one address from matching inside a longer number. std::stol skips the
    // blanks after the label and stops at the first character that is not part of the number.
    const std::string label = "[" + std::to_string(address) + "]:";
    const auto at = read.out.find(label);
    return at == std::string::npos ? -1 : std::stol(read.out.substr(at + label.size()));
  }

  RunningSim sim{{"--tcp", "127.0.0.1:0"}};
};

TEST_F(MbpollAgainstSim, ReadsEveryPolledBlockWhole) {
  for (const auto& block : kivrel::link::kPolledBlocks) {
    const Finished read = mbpoll(block.space, block.first, block.count);
    // Both ends are looked up, so an answer cut short would be noticed: a block of 32 from 8001
    // ends at 8032.
    const int last = block.first + block.count - 1;
    EXPECT_EQ(read.status, 0) << block.first << ": " << read.err;
    EXPECT_NE(value_at(read, block.first), -1) << block.first << "\n" << read.out;
    EXPECT_NE(value_at(read, last), -1) << last << "\n" << read.out;
  }
}

struct Outside {
  Space space;
  int address;
  int count;
};

TEST_F(MbpollAgainstSim, GetsIllegalDataAddressOutsideTheBlocks) {
  // Some cases lie wholly outside; others overlap a block and must still be refused whole, such as
  // 12 bits from 8070, which run to 8081.
  const Outside cases[] = {
      // clang-format off
      {Space::Bit, 8076, 1},       {Space::Bit, 8132, 1},       {Space::Bit, 8000, 2},
      {Space::Bit, 8070, 12},      {Space::Bit, 6209, 1},       {Space::Register, 8121, 1},
      {Space::Register, 8508, 1},  {Space::Register, 3499, 4},  {Space::Register, 8515, 2},
      {Space::Register, 8207, 1},  {Space::Register, 4059, 1},  {Space::Register, 1, 1},
      // clang-format on
  };
  for (const auto& outside : cases) {
    const Finished read = mbpoll(outside.space, outside.address, outside.count);
    EXPECT_NE(read.status, 0) << outside.address;
    // The message is checked besides the status, so a timeout or a failed connection does not pass
    // for a refusal.
    EXPECT_NE(read.err.find("Illegal data address"), std::string::npos)
        << outside.address << ": " << read.err;
  }
}

TEST_F(MbpollAgainstSim, WriteOfRegister3509SwitchesTheUnit) {
  // Confirms that the unit starts switched on, so the 0 read after the write is a real change.
  // Each mbpoll call is a new process with its own connection, so the state seen must be kept by
  // the simulator.
  ASSERT_EQ(value_at(mbpoll(Space::Bit, 8001, 1), 8001), 1);

  ASSERT_EQ(mbpoll(Space::Register, 3509, 1, {"0"}).status, 0);
  EXPECT_EQ(value_at(mbpoll(Space::Bit, 8001, 1), 8001), 0);
  EXPECT_EQ(value_at(mbpoll(Space::Register, 8001, 1), 8001), 0);  // stopped
  EXPECT_EQ(value_at(mbpoll(Space::Register, 8118, 1), 8118), 0);  // compressor off

  ASSERT_EQ(mbpoll(Space::Register, 3509, 1, {"1"}).status, 0);
  EXPECT_EQ(value_at(mbpoll(Space::Bit, 8001, 1), 8001), 1);
  EXPECT_EQ(value_at(mbpoll(Space::Register, 8001, 1), 8001) & 1, 1);  // cooling
  EXPECT_EQ(value_at(mbpoll(Space::Register, 8118, 1), 8118), 1);
}

TEST_F(MbpollAgainstSim, WriteOutsideTheBlocksIsRefused) {
  const Finished write = mbpoll(Space::Register, 3515, 1, {"7"});
  EXPECT_NE(write.status, 0);
  EXPECT_NE(write.err.find("Illegal data address"), std::string::npos) << write.err;
}

}  // namespace
}  // namespace sim_test
