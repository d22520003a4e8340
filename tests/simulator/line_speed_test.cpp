// Frame times on a serial line, and the simulated unit pacing its exchanges
// by them.

#include <gtest/gtest.h>

#include <chrono>

#include "simulator/line_timing.h"
#include "tests/simulator/modbus_client.h"
#include "tests/simulator/sim_fixture.h"

namespace sim_test {
namespace {

using namespace std::chrono;
using sim::LineFormat;

struct FrameCase {
  LineFormat line;
  int bytes;
  long expected_us;
};

TEST(FrameTime, CountsEveryBitOfEveryCharacterAndTheSilence) {
  const FrameCase cases[] = {
      // clang-format off
      {{9600, 8, 'N', 1}, 8, 11979},   // 11.5 characters of 10 bits
      {{9600, 8, 'E', 1}, 8, 13177},   // 11 bits with parity
      {{9600, 8, 'O', 2}, 8, 14375},   // 12 bits
      {{19200, 7, 'N', 1}, 85, 41484}, // 88.5 characters of 9 bits
      {{1200, 8, 'N', 1}, 0, 29166},   // the silence alone
      {{19200, 8, 'N', 1}, 0, 1822},   // still 3.5 characters at 19,200 baud
      {{38400, 8, 'N', 1}, 0, 1750},   // above it, fixed at 1.75 ms
      {{115200, 8, 'N', 1}, 8, 2444},  // 8 characters of 86.8 us and 1.75 ms
      // clang-format on
  };
  for (const auto& c : cases)
    EXPECT_EQ(sim::frame_time(c.line, c.bytes).count(), c.expected_us)
        << c.line.baud << c.line.parity << c.bytes;
}

TEST(FrameTime, AnExchangeIsTheRequestAndTheReplyEachWithItsSilence) {
  const LineFormat line{9600, 8, 'N', 1};
  EXPECT_EQ(sim::exchange_time(line, 8, 85), sim::frame_time(line, 8) + sim::frame_time(line, 85));
}

struct PacingCase {
  char parity;
  int stop_bits;
};

// A read of the 40 registers 8001..8040: an 8-byte request, an 85-byte reply.
TEST(LineSpeed, AnExchangeLastsAsLongAsOnTheWire) {
  constexpr long kBaud = 2400;
  for (const PacingCase c : {PacingCase{'N', 1}, PacingCase{'E', 2}}) {
    RunningSim sim({"--pty", "--line-speed", std::to_string(kBaud), "--parity",
                    std::string(1, c.parity), "--stop-bits", std::to_string(c.stop_bits)});
    ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
    const Client client = rtu_client(sim.where, c.parity, c.stop_bits);
    ASSERT_TRUE(client);
    const LineFormat line{kBaud, 8, c.parity, c.stop_bits};
    // The reply goes out when it would have arrived; the silence after it
    // delays the next request, not this one.
    const auto expected = sim::exchange_time(line, 8, 85) - sim::frame_time(line, 0);

    std::uint16_t words[40];
    const auto start = steady_clock::now();
    ASSERT_EQ(modbus_read_registers(client.get(), 8001, 40, words), 40);
    const auto took = duration_cast<microseconds>(steady_clock::now() - start);

    EXPECT_GE(took.count(), expected.count() * 95 / 100) << c.parity;
    EXPECT_LT(took.count(), expected.count() + 500'000) << c.parity;
  }
}

TEST(LineSpeed, WithoutItTheUnitAnswersAtOnce) {
  RunningSim sim({"--pty"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = rtu_client(sim.where);
  ASSERT_TRUE(client);
  std::uint16_t words[40];
  const auto start = steady_clock::now();
  ASSERT_EQ(modbus_read_registers(client.get(), 8001, 40, words), 40);
  EXPECT_LT(steady_clock::now() - start, milliseconds(250));
}

}  // namespace
}  // namespace sim_test
