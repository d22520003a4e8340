// The controller completes a polling cycle against a unit served by pymodbus,
// an independent Modbus server, over TCP and over RTU on a pseudo-terminal
// pair; and against the simulated unit as the main job runs it.

#include <arpa/inet.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/simulator/sim_fixture.h"

namespace sim_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kReturnAirTemperature[] = "室内机组状态回风温度";
constexpr char kFilterClogged[] = "室内机组状态滤网堵塞报警";
constexpr char kOnOff[] = "室内机组状态开/关状态";
constexpr char kAlarmText[] = "告警";
constexpr char kSwitchedOn[] = "开机";

// Empty when the controller is there with the line and cycle options.
std::string missing_controller() {
  const std::string host = KIVREL_HOST_PATH;
  const Finished help = run_program({host, "--help"}, 10s);
  for (const char* option : {"--tcp", "--rtu", "--cycles", "--snapshot"})
    if (help.out.find(option) == std::string::npos)
      return std::string("kivrel-host does not support ") + option + " yet";
  return "";
}

// Whether the process holds `device` open.
bool has_open(pid_t pid, const fs::path& device) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    if (fs::read_symlink(entry.path(), error) == device) return true;
  return false;
}

template <typename Ready>
bool wait_for(Ready ready, std::chrono::milliseconds timeout = 10s) {
  for (const auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (ready()) return true;
  return false;
}

Json::Value parse_json(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &root, &errors);
  return root;
}

class ControllerCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missing_controller();
    if (!missing.empty()) GTEST_SKIP() << "needs the controller program: " << missing;
  }

  // One cycle of the controller on `line`; the snapshot it left.
  Json::Value one_cycle(const std::vector<std::string>& line) {
    std::vector<std::string> argv{KIVREL_HOST_PATH};
    argv.insert(argv.end(), line.begin(), line.end());
    const std::string snapshot = directory.path() + "/snapshot.json";
    for (const std::string arg : {"--cycles", "1", "--interval", "0.5", "--snapshot"})
      argv.push_back(arg);
    argv.push_back(snapshot);
    const Finished run = run_program(argv, 30s, directory.path());
    EXPECT_EQ(run.status, 0) << run.err;
    messages = run.err;
    return parse_json(read_file(snapshot));
  }

  void expect_served_values(const Json::Value& snapshot) {
    EXPECT_DOUBLE_EQ(snapshot[kReturnAirTemperature].asDouble(), 24.5);
    EXPECT_EQ(snapshot[kFilterClogged].asString(), kAlarmText);
    EXPECT_EQ(snapshot[kOnOff].asString(), kSwitchedOn);
  }

  // pymodbus serving RTU on one end of a pseudo-terminal pair, with `more`
  // arguments; the other end, for the controller, or empty on failure.
  std::string pymodbus_on_a_pseudo_terminal(const std::vector<std::string>& more) {
    const fs::path unit_end = directory.path() + "/unit";
    const fs::path controller_end = directory.path() + "/controller";
    pair = std::make_unique<Process>(
        std::vector<std::string>{SOCAT_PATH, "pty,raw,echo=0,link=" + unit_end.string(),
                                 "pty,raw,echo=0,link=" + controller_end.string()});
    if (!wait_for([&] { return fs::exists(unit_end) && fs::exists(controller_end); })) {
      ADD_FAILURE() << pair->standard_error();
      return "";
    }
    std::vector<std::string> argv{PYTHON_PATH, PYMODBUS_UNIT_PATH, "rtu", unit_end.string()};
    argv.insert(argv.end(), more.begin(), more.end());
    unit = std::make_unique<Process>(argv);
    if (!wait_for([&] { return has_open(unit->pid(), fs::canonical(unit_end)); })) {
      ADD_FAILURE() << unit->standard_error();
      return "";
    }
    return controller_end.string();
  }

  TemporaryDirectory directory;
  std::string messages;  // the controller's standard error in one_cycle
  std::unique_ptr<Process> pair;
  std::unique_ptr<Process> unit;
};

TEST_F(ControllerCycle, OverTcpAgainstPymodbus) {
  const int port = free_port();
  Process unit({PYTHON_PATH, PYMODBUS_UNIT_PATH, "tcp", std::to_string(port)});
  ASSERT_TRUE(wait_for([&] { return accepts_connections(port); })) << unit.standard_error();

  expect_served_values(one_cycle({"--tcp", "127.0.0.1:" + std::to_string(port)}));
}

TEST_F(ControllerCycle, OverRtuOnAPseudoTerminalPairAgainstPymodbus) {
  const std::string line = pymodbus_on_a_pseudo_terminal({});
  ASSERT_FALSE(line.empty());
  expect_served_values(one_cycle({"--rtu", line, "--baud", "9600"}));
}

// pymodbus holds up its reply to the third request past the controller's
// time-out: the late reply is taken as that request's answer, not as the
// next one's, and the cycle completes with the values served.
TEST_F(ControllerCycle, OverRtuAgainstPymodbusWithOneReplyPastTheTimeout) {
  const std::string line = pymodbus_on_a_pseudo_terminal({"3", "0.5"});
  ASSERT_FALSE(line.empty());
  const std::string status = directory.path() + "/status.json";
  expect_served_values(
      one_cycle({"--rtu", line, "--baud", "9600", "--timeout", "0.3", "--status", status}));
  const Json::Value unit_status = parse_json(read_file(status))[0];
  EXPECT_EQ(unit_status["requests_retried"], 0) << unit_status.toStyledString();
  EXPECT_NE(messages.find(": answered late, after the time-out"), std::string::npos) << messages;
  EXPECT_EQ(unit_status["cycles_failed"], 0) << unit_status.toStyledString();
}

TEST_F(ControllerCycle, OverAPseudoTerminalAgainstTheSimulatedUnitAtLineSpeed) {
  RunningSim sim({"--pty", "--line-speed", "9600", "--set", "reg:8005=245", "--set", "bit:8032=1"});
  ASSERT_FALSE(sim.where.empty()) << sim.process->standard_error();

  expect_served_values(one_cycle({"--rtu", sim.where, "--baud", "9600"}));
}

}  // namespace
}  // namespace sim_test
