// Several units on one line: each answers to its own address from its own
// state, frames for other addresses pass by, and faults go to the units they
// name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/simulator/modbus_client.h"
#include "tests/simulator/sim_fixture.h"

namespace sim_test {
namespace {

// Value 3509 is 0x0DB5, so the raw frame further down carries it as the two bytes 0x0D and 0xB5,
// high byte first as Modbus wants.
constexpr int kOnOff = 3509;

// A register of one unit, or -1 with errno for a failed read.
int read_register(modbus_t* ctx, int slave, int address) {
  // The context remembers the unit id until it is set again, so each read sets it first; a request
  // sent afterwards without setting it goes to the unit read last.
  modbus_set_slave(ctx, slave);
  std::uint16_t word = 0;
  // The word widens to int, so register values 0 to 65535 can't be mistaken for -1. On -1, errno
  // holds the reason only until the next failing call overwrites it.
  return modbus_read_registers(ctx, address, 1, &word) == 1 ? word : -1;
}

// Flips the register of unit 2 and checks that units 1 and 3 keep theirs. It works from either
// starting value: with 1 read from unit 1, unit 2 is written 0 and must read back 0 while the
// others still read 1. A failed ASSERT ends this helper alone, and the calling test goes on.
void expect_own_state(modbus_t* ctx) {
  const int before = read_register(ctx, 1, kOnOff);
  ASSERT_GE(before, 0) << modbus_strerror(errno);
  modbus_set_slave(ctx, 2);
  ASSERT_EQ(modbus_write_register(ctx, kOnOff, before == 0 ? 1 : 0), 1) << modbus_strerror(errno);
  EXPECT_EQ(read_register(ctx, 2, kOnOff), before == 0 ? 1 : 0);
  EXPECT_EQ(read_register(ctx, 1, kOnOff), before);
  // Unit 3 was not read before the write, so this also relies on units 1 and 3 starting with the
  // same value.
  EXPECT_EQ(read_register(ctx, 3, kOnOff), before);
}

TEST(MultiDrop, EachUnitOnASerialLineKeepsItsOwnState) {
  RunningSim sim({"--pty", "--slave", "1,2,3"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = rtu_client(sim.where, 'N', 1, 0.5);
  ASSERT_TRUE(client);
  expect_own_state(client.get());
}

TEST(MultiDrop, EachUnitOverTcpAnswersToItsOwnIdAndOthersAreNotThere) {
  // Port 0 lets the kernel pick a free port; the test learns the number from the simulator's first
  // line of output through sim.port().
  RunningSim sim({"--tcp", "127.0.0.1:0", "--slave", "1,2,3"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = tcp_client(sim.port(), 0.5);
  ASSERT_TRUE(client);
  expect_own_state(client.get());
  // Unit 7 is not in the --slave list. Over TCP the client gets the gateway exception "target
  // device failed to respond", not a silence that ends in a timeout.
  EXPECT_EQ(read_register(client.get(), 7, kOnOff), -1);
  EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
}

TEST(MultiDrop, AFrameForAnotherUnitLeavesTheLineListening) {
  RunningSim sim({"--pty", "--slave", "1"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = rtu_client(sim.where, 'N', 1, 0.5);
  ASSERT_TRUE(client);
  // A request to unit 9, which nobody answers, and at once one to unit 1.
  const std::uint8_t for_unit_9[] = {9, 0x03, kOnOff >> 8, kOnOff & 0xFF, 0x00, 0x01};
  // The raw bytes start with the unit id and libmodbus appends the CRC. The call only sends; no
  // reply is awaited, so the next request follows at once.
  ASSERT_GT(modbus_send_raw_request(client.get(), for_unit_9, sizeof for_unit_9), 0);
  EXPECT_GE(read_register(client.get(), 1, kOnOff), 0) << modbus_strerror(errno);
}

TEST(MultiDrop, ADeadUnitBesideALiveOneAnswersNothing) {
  // The form is rate@unit: "1@2" drops every reply of unit 2 and leaves unit 1 alone.
  RunningSim sim({"--pty", "--slave", "1,2", "--drop-rate", "1@2", "--delay-ms", "1"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = rtu_client(sim.where, 'N', 1, 0.3);
  ASSERT_TRUE(client);
  // Alternating the two units shows that a timeout on the dead one does not spoil the next read of
  // the live one. Three rounds also give the three requests per unit counted below.
  for (int round = 0; round < 3; ++round) {
    EXPECT_GE(read_register(client.get(), 1, kOnOff), 0) << modbus_strerror(errno);
    EXPECT_EQ(read_register(client.get(), 2, kOnOff), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  // The summary is read only after the program has ended, so the text is complete. An empty result
  // from wait, for a program still running, also fails the comparison with 0.
  kill(sim.process->pid(), SIGTERM);
  ASSERT_EQ(sim.process->wait(std::chrono::seconds(5)), 0);
  const std::string told = sim.process->standard_error();
  EXPECT_NE(told.find("unit 1: 3 requests, 3 answered"), std::string::npos) << told;
  // Dropped requests still count as received: 3 requests = 0 answered + 3 not answered.
  EXPECT_NE(told.find("unit 2: 3 requests, 0 answered (0 late, 0 busy, 0 with a bad CRC, 0 "
                      "after another unit's frame), 3 not answered"),
            std::string::npos)
      << told;
}

TEST(LateReplies, ALateReplyComesAfterTheMastersTimeout) {
  RunningSim sim({"--pty", "--late-rate", "1", "--late-ms", "300"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = rtu_client(sim.where, 'N', 1, 0.1);
  ASSERT_TRUE(client);
  // The master gives up first, but the simulator has the request and its reply is still to come.
  EXPECT_EQ(read_register(client.get(), 1, kOnOff), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Two seconds is well over the 300 ms delay. The next call sends nothing new; it only waits for
  // the reply to the first request.
  modbus_set_response_timeout(client.get(), 2, 0);
  std::uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
  // Seven bytes: unit id, function, byte count, two data bytes for the one register, and two CRC
  // bytes.
  EXPECT_EQ(modbus_receive_confirmation(client.get(), reply), 7) << modbus_strerror(errno);
  kill(sim.process->pid(), SIGTERM);
  ASSERT_EQ(sim.process->wait(std::chrono::seconds(5)), 0);
  const std::string told = sim.process->standard_error();
  EXPECT_NE(told.find("unit 1: late reply to request 1\n"), std::string::npos) << told;
  EXPECT_NE(told.find("unit 1: 1 requests, 1 answered (1 late,"), std::string::npos) << told;
}

TEST(MarkedValues, EveryPointNamesItself) {
  RunningSim sim({"--tcp", "127.0.0.1:0", "--marked-values"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = tcp_client(sim.port());
  ASSERT_TRUE(client);
  std::uint16_t words[40];
  ASSERT_EQ(modbus_read_registers(client.get(), 8001, 40, words), 40);
  // Each register holds its own address, so an answer shifted by one point would show at once.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(words[i], 8001 + i);
  std::uint8_t bits[8];
  ASSERT_EQ(modbus_read_bits(client.get(), 8033, 8, bits), 8);
  // One bit can't hold an address, so it holds the parity of the address's set bits: 8033 is
  // 0x1F61 with eight ones, giving 0; 8035 is 0x1F63 with nine, giving 1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bits[i], __builtin_popcount(8033 + i) & 1) << 8033 + i;
}

// One refused command line: the options follow the program path, and `says` is a part of the
// expected message, not the whole of it.
struct BadLine {
  std::string name;
  std::vector<std::string> options;
  std::string says;
};

// GoogleTest finds this by its argument type and shows the name in place of a dump of the object's
// bytes.
void PrintTo(const BadLine& c, std::ostream* out) { *out << c.name; }

class BadCommandLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadCommandLine, IsRefusedWithOneLineAndStatus2) {
  std::vector<std::string> argv{KIVREL_SIM_PATH};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  const Finished run = run_program(argv);
  // The status is empty if the simulator accepts the options and runs until run_program's time
  // limit, so that fails here too.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, BadCommandLine,
    ::testing::Values(
        BadLine{"UnitTwice", {"--slave", "1,2,1"}, "--slave names unit 1 twice"},
        BadLine{
            "UnitOutOfRange", {"--slave", "1,248"}, "--slave takes a whole number from 1 to 247"},
        BadLine{"EmptyUnitInList", {"--slave", "1,,2"}, "--slave takes a whole number"},
        BadLine{"FaultForAUnitNotOnTheLine",
                {"--slave", "1,2", "--drop-rate", "1@3"},
                "names unit 3, which --slave does not list"},
        BadLine{"BadRateBeforeTheUnits", {"--drop-rate", "2@1"}, "--drop-rate takes a number from"},
        BadLine{
            "LateWithoutItsTime", {"--late-rate", "0.1"}, "--late-rate and --late-ms go together"},
        BadLine{"LateEveryWithoutItsTime",
                {"--late-every", "10"},
                "--late-every and --late-ms go together"},
        BadLine{"LateTimeWithoutWhichReplies",
                {"--late-ms", "500"},
                "--late-rate and --late-ms go together"},
        BadLine{"CorruptOverTcpForOneUnit",
                {"--tcp", "127.0.0.1:0", "--slave", "1,2", "--corrupt-rate", "1@2"},
                "--corrupt-rate needs RTU frames"},
        BadLine{"ForeignFramesOverTcp",
                {"--tcp", "127.0.0.1:0", "--foreign-rate", "0.1"},
                "--foreign-rate needs RTU frames"},
        BadLine{"EchoOverTcp", {"--tcp", "127.0.0.1:0", "--echo"}, "--echo needs RTU frames"},
        BadLine{"TwoLines",
                {"--tcp", "127.0.0.1:0", "--rtu-tcp", "127.0.0.1:0"},
                "choose one of --tcp, --rtu, --pty and --rtu-tcp"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sim_test
