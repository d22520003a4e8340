// The controller on a noisy line, against the simulated unit: a lost, broken
// or busy reply is met by sending the request again, a late one is taken as
// its own request's answer and never as another's, nothing a fault brings is
// stored as a value, and a unit that falls silent or restarts goes offline and
// comes back.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/simulator/sim_fixture.h"

namespace sim_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTimeStamp = 7;  // the last bytes of a block

std::vector<Json::Value> json_lines(const std::string& text) {
  std::vector<Json::Value> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Json::Value record;
    if (Json::Reader().parse(line, record)) records.push_back(record);
  }
  return records;
}

// The records of one kind that `kivrel-host history FILE --json` prints.
std::vector<Json::Value> history_of(const std::string& file, const std::string& kind) {
  const Finished listing = run_program({KIVREL_HOST_PATH, "history", file, "--json"});
  std::vector<Json::Value> records;
  for (const auto& record : json_lines(listing.out))
    if (record["kind"] == kind) records.push_back(record);
  return records;
}

Json::Value status_of(const std::string& file) {
  Json::Value status;
  Json::Reader().parse(read_file(file), status);
  return status;
}

bool wait_for_text(const Process& process, const std::string& text,
                   std::chrono::milliseconds limit = 20s) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
    if (process.standard_error().find(text) != std::string::npos) return true;
  return false;
}

struct FaultCase {
  const char* name;
  std::vector<std::string> fault;  // kivrel-sim options
  bool sent_again;                 // requests sent again, or cycles polled again
  // The controller's note of a reply taken all the same; none: no note; "":
  // not looked for.
  const char* told;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class NoisyLine : public testing::TestWithParam<FaultCase> {};

TEST_P(NoisyLine, EveryCycleCompletesWithTrueValues) {
  std::vector<std::string> sim_options = {"--pty", "--marked-values", "--seed", "2"};
  sim_options.insert(sim_options.end(), GetParam().fault.begin(), GetParam().fault.end());
  RunningSim sim(sim_options);
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  TemporaryDirectory directory;
  const std::string history = directory.path() + "/h.db";
  const std::string status = directory.path() + "/s.json";
  const Finished run =
      run_program({KIVREL_HOST_PATH, "--rtu", sim.where, "--baud", "9600", "--timeout", "0.1",
                   "--interval", "0", "--cycles", "4", "--history", history, "--status", status},
                  60s, directory.path());
  ASSERT_EQ(run.status, 0) << run.err;

  const Json::Value unit = status_of(status)[0];
  EXPECT_EQ(unit["cycles_completed"], 4) << unit.toStyledString();
  EXPECT_EQ(unit["requests_retried"].asInt() > 0, GetParam().sent_again) << unit.toStyledString();
  const char* told = GetParam().told;
  if (told == nullptr || *told != '\0') {
    EXPECT_EQ(run.err.find(told != nullptr ? told : ": answered ") != std::string::npos,
              told != nullptr)
        << run.err;
  }
  const auto blocks = history_of(history, "block");
  ASSERT_EQ(blocks.size(), 4u);
  const std::string first = blocks[0]["block"].asString();
  for (const auto& block : blocks)
    EXPECT_EQ(block["block"].asString().substr(0, first.size() - 2 * kTimeStamp),
              first.substr(0, first.size() - 2 * kTimeStamp));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NoisyLine,
    testing::Values(
        FaultCase{"LostReplies", {"--drop-rate", "0.1"}, true, nullptr},
        FaultCase{"BadCrcs", {"--corrupt-rate", "0.1"}, true, nullptr},
        FaultCase{"BusyAnswers", {"--exception-rate", "0.1"}, true, nullptr},
        FaultCase{"LateReplies",
                  {"--late-rate", "0.1", "--late-ms", "150"},
                  false,
                  ": answered late, after the time-out"},
        // Later than the controller waits: the request is sent again, and the
        // reply to the first send must not be taken for the next request's.
        FaultCase{"VeryLateReplies", {"--late-rate", "0.1", "--late-ms", "350"}, true, nullptr},
        // Two time-outs past the window, every 17th request: the reply comes
        // while the request sent again waits, and that one's own after it.
        FaultCase{"RepliesPastTheWindow",
                  {"--late-every", "17", "--late-ms", "500"},
                  true,
                  ": answered late, after the time-out"},
        // Past the window of the second sending too, every 37th request:
        // replies to all three sendings come, the line is found out of step
        // and the cycle polled again.
        FaultCase{"RepliesPastTwoWindows", {"--late-every", "37", "--late-ms", "750"}, true, ""},
        FaultCase{"FramesOfAnotherUnit",
                  {"--foreign-rate", "0.1"},
                  false,
                  ": answered after a frame of unit 2"},
        FaultCase{"EchoedRequests", {"--echo"}, false, nullptr}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(SilentUnit, GoesOfflineAndComesBackWhenItAnswersAgain) {
  RunningSim sim({"--pty", "--silent-after", "30", "--silent-for", "2"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  TemporaryDirectory directory;
  const std::string history = directory.path() + "/h.db";
  const Finished run = run_program(
      {KIVREL_HOST_PATH, "--rtu", sim.where, "--baud", "9600", "--timeout", "0.1", "--interval",
       "0.1", "--retries", "0", "--offline-after", "2", "--cycles", "3", "--history", history},
      60s, directory.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto events = history_of(history, "communication");
  ASSERT_EQ(events.size(), 2u) << run.err;
  EXPECT_EQ(events[0]["state"], "offline");
  EXPECT_NE(events[0]["reason"].asString().find("timeout: no reply within 0.1 s"),
            std::string::npos)
      << events[0].toStyledString();
  EXPECT_EQ(events[1]["state"], "online");
  EXPECT_EQ(history_of(history, "block").size(), 3u);
}

TEST(SharedLine, ALiveUnitCompletesEveryCycleBesideADeadOne) {
  RunningSim sim({"--pty", "--slave", "1,2", "--drop-rate", "1@2"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  TemporaryDirectory directory;
  const std::string units = directory.path() + "/u.json";
  const std::string status = directory.path() + "/s.json";
  {
    std::ofstream out(units);
    out << "[{\"device_id\": 1, \"rtu\": \"" << sim.where << "\", \"baud\": 9600, \"slave\": 1,"
        << " \"timeout\": 0.1},"
        << " {\"device_id\": 2, \"rtu\": \"" << sim.where << "\", \"baud\": 9600, \"slave\": 2,"
        << " \"timeout\": 0.1}]";
  }
  Process host({KIVREL_HOST_PATH, "--units", units, "--interval", "0", "--offline-after", "2",
                "--status", status, "--verbose"},
               directory.path());
  ASSERT_TRUE(wait_for_text(host, "unit 1: cycle 4 done")) << host.standard_error();
  kill(host.pid(), SIGTERM);
  ASSERT_EQ(host.wait(10s), 0) << host.standard_error();
  const Json::Value both = status_of(status);
  EXPECT_EQ(both[0]["cycles_failed"], 0) << both.toStyledString();
  EXPECT_GE(both[0]["cycles_completed"].asInt(), 4) << both.toStyledString();
  EXPECT_EQ(both[0]["state"], "online");
  EXPECT_EQ(both[1]["cycles_completed"], 0) << both.toStyledString();
  EXPECT_EQ(both[1]["state"], "offline") << both.toStyledString();
}

TEST(TcpUnit, ThatRestartsIsPolledAgain) {
  const ReservedPort reserved;
  const std::string port = std::to_string(reserved.port());
  auto sim = std::make_unique<RunningSim>(std::vector<std::string>{"--tcp", "127.0.0.1:" + port});
  ASSERT_FALSE(sim->where.empty()) << sim->process->standard_error();
  TemporaryDirectory directory;
  const std::string history = directory.path() + "/h.db";
  Process host({KIVREL_HOST_PATH, "--tcp", "127.0.0.1:" + port, "--timeout", "0.2", "--interval",
                "0.05", "--offline-after", "1", "--history", history, "--verbose"},
               directory.path());
  ASSERT_TRUE(wait_for_text(host, "unit 1: cycle 2 done")) << host.standard_error();
  sim.reset();
  ASSERT_TRUE(wait_for_text(host, "offline after 1 failed cycles")) << host.standard_error();
  sim = std::make_unique<RunningSim>(std::vector<std::string>{"--tcp", "127.0.0.1:" + port});
  ASSERT_FALSE(sim->where.empty()) << sim->process->standard_error();
  ASSERT_TRUE(wait_for_text(host, "unit 1: online again")) << host.standard_error();
  kill(host.pid(), SIGTERM);
  ASSERT_EQ(host.wait(10s), 0) << host.standard_error();
  const auto events = history_of(history, "communication");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["state"], "offline");
  EXPECT_EQ(events[1]["state"], "online");
}

// How many cycles the controller has said it completed.
std::size_t cycles_done(const Process& host) {
  const std::string err = host.standard_error();
  std::size_t count = 0;
  for (auto at = err.find(" done in "); at != std::string::npos; at = err.find(" done in ", at + 1))
    ++count;
  return count;
}

bool wait_for_more_cycles(const Process& host, std::size_t than,
                          std::chrono::milliseconds limit = 20s) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
    if (cycles_done(host) > than) return true;
  return false;
}

std::unique_ptr<Process> bridge(int port, const std::string& pty) {
  return std::make_unique<Process>(std::vector<std::string>{
      SOCAT_PATH, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
      "FILE:" + pty + ",raw,echo=0"});
}

// A serial device server as socat stands in front of the unit's line: a TCP
// port bridged to its pseudo-terminal. The bridge restarts; the controller
// connects again and polls on.
TEST(RtuOverTcp, ThroughABridgeToAPseudoTerminalAlsoAfterItRestarts) {
  RunningSim sim({"--pty", "--marked-values"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  const ReservedPort reserved;
  // One connection a bridge: the controller's, which tries again until the
  // bridge listens.
  auto socat = bridge(reserved.port(), sim.where);
  TemporaryDirectory directory;
  const std::string history = directory.path() + "/h.db";
  Process host({KIVREL_HOST_PATH, "--rtu-tcp", "127.0.0.1:" + std::to_string(reserved.port()),
                "--timeout", "0.2", "--interval", "0.05", "--history", history, "--verbose"},
               directory.path());
  ASSERT_TRUE(wait_for_text(host, "unit 1: cycle 2 done")) << host.standard_error();
  socat.reset();
  socat = bridge(reserved.port(), sim.where);
  const std::size_t before = cycles_done(host);
  ASSERT_TRUE(wait_for_more_cycles(host, before + 1)) << host.standard_error();
  EXPECT_NE(host.standard_error().find("connected again"), std::string::npos)
      << host.standard_error();
  kill(host.pid(), SIGTERM);
  ASSERT_EQ(host.wait(10s), 0) << host.standard_error();
  const auto blocks = history_of(history, "block");
  ASSERT_GE(blocks.size(), 3u);
  const std::string first = blocks[0]["block"].asString();
  for (const auto& block : blocks)
    EXPECT_EQ(block["block"].asString().substr(0, first.size() - 2 * kTimeStamp),
              first.substr(0, first.size() - 2 * kTimeStamp));
}

// A USB adapter unplugged and plugged back: its device goes (the unit's end
// of the pseudo-terminal closed, the stable name removed) and comes back as
// another device under the same stable name. The line opens again without a
// restart.
TEST(SerialAdapter, UnpluggedAndPluggedBackUnderAnotherDeviceIsOpenedAgain) {
  TemporaryDirectory directory;
  const std::string by_id = directory.path() + "/usb-kivrel-test-if00-port0";
  auto sim = std::make_unique<RunningSim>(std::vector<std::string>{"--pty"});
  ASSERT_FALSE(sim->where.empty()) << sim->process->standard_error();
  ASSERT_EQ(symlink(sim->where.c_str(), by_id.c_str()), 0);
  Process host({KIVREL_HOST_PATH, "--rtu", by_id, "--baud", "9600", "--timeout", "0.2",
                "--interval", "0.05", "--offline-after", "2", "--verbose"},
               directory.path());
  ASSERT_TRUE(wait_for_text(host, "unit 1: cycle 2 done")) << host.standard_error();
  const std::string first_device = sim->where;
  sim.reset();
  ASSERT_EQ(unlink(by_id.c_str()), 0);
  ASSERT_TRUE(wait_for_text(host, "cannot connect")) << host.standard_error();
  sim = std::make_unique<RunningSim>(std::vector<std::string>{"--pty"});
  ASSERT_FALSE(sim->where.empty()) << sim->process->standard_error();
  ASSERT_EQ(symlink(sim->where.c_str(), by_id.c_str()), 0);
  const std::size_t before = cycles_done(host);
  ASSERT_TRUE(wait_for_more_cycles(host, before, 30s)) << host.standard_error();
  EXPECT_NE(host.standard_error().find("connected again"), std::string::npos)
      << host.standard_error();
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(10s), 0) << host.standard_error();
}

struct FrozenCase {
  const char* name;
  const char* line;  // the option of both programs
  const char* note;  // what the controller says of the hung connection
};

void PrintTo(const FrozenCase& c, std::ostream* out) { *out << c.name; }

class FrozenGateway : public testing::TestWithParam<FrozenCase> {};

// The gateway stops answering with its connection open (the simulator
// stopped): the controller closes the connection, and polls again once the
// gateway is back.
TEST_P(FrozenGateway, IsPolledAgainWhenItReturns) {
  const FrozenCase& c = GetParam();
  RunningSim sim({c.line, "127.0.0.1:0"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();
  TemporaryDirectory directory;
  Process host(
      {KIVREL_HOST_PATH, c.line, sim.where, "--timeout", "0.2", "--interval", "0.1", "--verbose"},
      directory.path());
  ASSERT_TRUE(wait_for_text(host, "unit 1: cycle 2 done")) << host.standard_error();
  kill(sim.process->pid(), SIGSTOP);
  const bool noted = wait_for_text(host, c.note);
  kill(sim.process->pid(), SIGCONT);
  ASSERT_TRUE(noted) << host.standard_error();
  const std::size_t before = cycles_done(host);
  EXPECT_TRUE(wait_for_more_cycles(host, before)) << host.standard_error();
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(10s), 0) << host.standard_error();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FrozenGateway,
    testing::Values(FrozenCase{"ModbusTcp", "--tcp", "timeout: no reply"},
                    FrozenCase{"RtuOverTcp", "--rtu-tcp",
                               "connection closed after 3 time-outs in a row"}),
    [](const testing::TestParamInfo<FrozenCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim_test
