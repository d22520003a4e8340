// Faults on demand: the plan in-process, and what a Modbus master sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "simulator/faults.h"
#include "tests/simulator/modbus_client.h"
#include "tests/simulator/sim_fixture.h"

namespace sim_test {
namespace {

using sim::Fault;
using sim::FaultPlan;
using sim::FaultSettings;

// Builds a new plan on each call, so no turns carry over from an earlier list. The clock stays at
// 0 for each request, which leaves the settings alone to decide the result.
std::vector<Fault> first_faults(const FaultSettings& settings, int count) {
  FaultPlan plan(settings);
  std::vector<Fault> faults;
  for (int i = 0; i < count; ++i) faults.push_back(plan.next(0));
  return faults;
}

TEST(FaultPlan, TheSameSeedTakesTheSameTurns) {
  FaultSettings settings;
  settings.drop_rate = 0.3;
  settings.exception_rate = 0.3;
  settings.seed = 7;
  const auto faults = first_faults(settings, 50);
  EXPECT_EQ(faults, first_faults(settings, 50));
  // Only the seed differs from the first list, so a plan that ignored it would fail the next
  // check.
  settings.seed = 8;
  EXPECT_NE(faults, first_faults(settings, 50));
  EXPECT_NE(std::count(faults.begin(), faults.end(), Fault::Drop), 0);
  EXPECT_NE(std::count(faults.begin(), faults.end(), Fault::Exception), 0);
  EXPECT_NE(std::count(faults.begin(), faults.end(), Fault::None), 0);
}

TEST(FaultPlan, FallsSilentAfterSomeAnswersAndComesBack) {
  FaultSettings settings;
  settings.silent_after = 2;
  settings.silent_for_s = 5;
  FaultPlan plan(settings);
  EXPECT_EQ(plan.next(0), Fault::None);
  EXPECT_EQ(plan.next(1), Fault::None);
  // The silence runs from this third request, not from the last answer: 2 + 5 = 7, so 6.9 is still
  // silent and 7.1 is answered. Counted from the answer at 1 it would have ended at 6.
  EXPECT_EQ(plan.next(2), Fault::Silent);
  EXPECT_EQ(plan.next(6.9), Fault::Silent);
  EXPECT_EQ(plan.next(7.1), Fault::None);
  EXPECT_EQ(plan.next(8), Fault::None);  // once per run
}

TEST(FaultPlan, MakesEveryNthAnsweredRequestLate) {
  FaultSettings settings;
  settings.late_every = 3;
  settings.late_ms = 100;
  EXPECT_EQ(first_faults(settings, 7),
            (std::vector<Fault>{Fault::None, Fault::None, Fault::Late, Fault::None, Fault::None,
                                Fault::Late, Fault::None}));
}

TEST(FaultPlan, ATogglePausesUntilTheNextToggle) {
  FaultPlan plan(FaultSettings{});
  plan.toggle_silence(1);
  EXPECT_EQ(plan.next(1000), Fault::Silent);
  // Same time as the silent request before and the answered one after, so the toggle alone ends
  // the pause, not elapsed time.
  plan.toggle_silence(1000);
  EXPECT_EQ(plan.next(1000), Fault::None);
}

// What a master is left with when its read fails; serial picks the RTU client, since a bad check
// sum can only be seen on frames that carry one.
struct SeenCase {
  std::vector<std::string> options;
  bool serial;
  int error;  // errno of the failed read
};

TEST(FaultsOnTheLine, AMasterSeesEachFault) {
  const SeenCase cases[] = {
      {{"--tcp", "127.0.0.1:0", "--drop-rate", "1"}, false, ETIMEDOUT},
      {{"--tcp", "127.0.0.1:0", "--exception-rate", "1"}, false, EMBXSBUSY},
      {{"--pty", "--corrupt-rate", "1"}, true, EMBBADCRC},
      {{"--tcp", "127.0.0.1:0", "--delay-ms", "800"}, false, ETIMEDOUT},
  };
  for (const auto& c : cases) {
    RunningSim sim(c.options);
    ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
    const Client client =
        c.serial ? rtu_client(sim.where, 'N', 1, 0.4) : tcp_client(sim.port(), 0.4);
    ASSERT_TRUE(client);
    std::uint16_t word;
    const int read = modbus_read_registers(client.get(), 3509, 1, &word);
    const int error = errno;
    EXPECT_EQ(read, -1) << ::testing::PrintToString(c.options);
    EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.options) << ": "
                              << modbus_strerror(error);
  }
}

TEST(FaultsOnTheLine, ASilentUnitAnswersAgainAfterItsSilence) {
  RunningSim sim({"--tcp", "127.0.0.1:0", "--silent-after", "1", "--silent-for", "1"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const Client client = tcp_client(sim.port(), 0.3);
  ASSERT_TRUE(client);
  std::uint16_t word;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modbus_read_registers(client.get(), 3509, 1, &word), 1);
  // The one allowed answer is spent, so this read begins the 1 s silence and gives up after 0.3 s,
  // well inside it.
  EXPECT_EQ(modbus_read_registers(client.get(), 3509, 1, &word), -1);
  // Counted from before the first read. The silence starts just after that read, so 1.6 s leaves
  // about 0.6 s to spare.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1600));
  modbus_flush(client.get());
  EXPECT_EQ(modbus_read_registers(client.get(), 3509, 1, &word), 1);
}

}  // namespace
}  // namespace sim_test
