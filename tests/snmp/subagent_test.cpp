// kivrel-host with --snmp against the simulated unit, a real snmpd as the
// master agent and a real snmptrapd as the trap sink: what a manager walking
// KIVREL-MIB sees, the notifications of alarm and communication changes, and
// a master agent that is away or restarts while the controller polls.
#include <json/value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/input_text.h"
#include "tests/simulator/sim_fixture.h"
#include "tests/snmp/snmp_peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim_test::count_of;
using sim_test::eventually;
using snmp_test::value_of;

// The air filter clogs for three seconds.
constexpr const char* kFilterScenario = R"({"events": [
  {"at": 1, "set": {"bit:8032": 1}},
  {"at": 4, "release": ["bit:8032"], "write": {"bit:8032": 0}}
]})";

// The value-table column of each row of `kivrel-host ctl values`.
struct ValueObject {
  // As ctl prints it; the walk test finds the row by this text.
  const char* label;
  const char* object;
};
// The walk test compares the size of this table with what ctl shows, so a new main value needs a
// row here too.
constexpr ValueObject kValueObjects[] = {
    {"On/off", "kivrelValueOnOff"},
    {"Operating mode", "kivrelValueOperatingMode"},
    {"Return-air temperature", "kivrelValueReturnAirTemperature"},
    {"Return-air humidity", "kivrelValueReturnAirHumidity"},
    {"Supply-air temperature", "kivrelValueSupplyAirTemperature"},
    {"Supply-air humidity", "kivrelValueSupplyAirHumidity"},
    {"Supply-air temperature set point", "kivrelValueSupplyAirTempSetPoint"},
    {"Humidity set point", "kivrelValueHumiditySetPoint"},
    {"Return-air temperature set point", "kivrelValueReturnAirTempSetPoint"},
    {"Compressor 1", "kivrelValueCompressor1"},
    {"Compressor 1 control", "kivrelValueCompressor1Control"},
    {"Compressor 2", "kivrelValueCompressor2"},
    {"Compressor 2 control", "kivrelValueCompressor2Control"},
};

// A text that does not parse fails the test but does not end it; the caller goes on with whatever
// value is there.
Json::Value json_of(const std::string& text) {
  Json::Value value;
  std::string reason;
  EXPECT_TRUE(controller::parse_json(text, value, reason)) << reason << ": " << text;
  return value;
}

// A status time, 2027-01-04T09:54:30.120+01:00, as a walk shows a
// DateAndTime, each number without leading zeros: 2027-1-4,9:54:30.1,+1:0.
std::string as_walked(const std::string& time) {
  const auto number = [&](std::size_t at) { return std::to_string(std::stoi(time.substr(at, 2))); };
  return time.substr(0, 5) + number(5) + "-" + number(8) + "," + number(11) + ":" + number(14) +
         ":" + number(17) + "." + time.substr(20, 1) + "," + time.substr(23, 1) + number(24) + ":" +
         number(27);
}

// Looks for a part of the line, so a variable given as "NAME = " with nothing after it checks that
// it is present, whatever its value.
bool has(const std::string& trap, const std::string& variable) {
  return trap.find(variable) != std::string::npos;
}

class SubagentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_test::copy_sample_rules(dir_.path());
    std::ofstream(dir_.path() + "/scenario.json") << kFilterScenario;
  }

  // Port 0 lets the system pick a free one, and the address really used is then kept in
  // sim_address_ for the controller. StartController reads it, so the simulator has to be started
  // first. The assertion ends this helper and not the test that called it.
  void StartSimulator(bool scenario, const std::string& address = "127.0.0.1:0") {
    std::vector<std::string> options{"--tcp", address};
    if (scenario) options.insert(options.end(), {"--scenario", dir_.path() + "/scenario.json"});
    sim_ = std::make_unique<sim_test::RunningSim>(options);
    sim_address_ = sim_->where;
    ASSERT_FALSE(sim_address_.empty()) << sim_->process->standard_error();
  }

  std::unique_ptr<sim_test::Process> StartController(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{KIVREL_HOST_PATH,
                                  "--tcp",
                                  sim_address_,
                                  "--config",
                                  std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
                                  "--control",
                                  Socket(),
                                  "--snmp",
                                  master_.socket()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto controller = std::make_unique<sim_test::Process>(argv, dir_.path());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(Socket()); }, 20s))
        << controller->standard_error();
    return controller;
  }

  std::string Socket() const { return dir_.path() + "/control.sock"; }

  Json::Value Ctl(const std::string& request) const {
    const auto done =
        sim_test::run_program({KIVREL_HOST_PATH, "ctl", "--socket", Socket(), "--json", request});
    EXPECT_EQ(done.status, 0) << done.err;
    return json_of(done.out);
  }

  // The controller is started with a single unit, so the first entry is the one meant.
  Json::Value Status() const { return Ctl("status")["units"][0]; }

  // Repeats the walk until the table has rows, as the subagent needs time to register and the
  // first cycle to complete. `lines` keeps the last walk, so the caller reads the same answer that
  // ended the wait.
  bool Walked(const std::string& object, std::vector<std::string>& lines) const {
    return eventually([&] { return !(lines = master_.Walk(object)).empty(); }, 20s);
  }

  // The order of these members matters: the trap sink writes into the folder, and the master agent
  // needs the folder and the sink's port. They are destroyed in reverse, so the folder goes last.
  sim_test::TemporaryDirectory dir_;
  snmp_test::TrapSink traps_{dir_.path()};
  snmp_test::MasterAgent master_{dir_.path(), traps_.port()};
  std::unique_ptr<sim_test::RunningSim> sim_;
  std::string sim_address_;
};

TEST_F(SubagentTest, AWalkShowsTheUnitAndTheMainValuesOfCtlValues) {
  master_.Start();
  StartSimulator(false);
  // One cycle, then nothing changes while the test reads.
  auto controller = StartController({"--interval", "3600"});
  std::vector<std::string> values;
  ASSERT_TRUE(Walked("kivrelValueTable", values)) << controller->standard_error();

  const Json::Value shown = Ctl("values")["values"];
  ASSERT_EQ(shown.size(), std::size(kValueObjects));
  for (Json::ArrayIndex i = 0; i < shown.size(); ++i) {
    const std::string label = shown[i]["label"].asString();
    const auto row = std::find_if(std::begin(kValueObjects), std::end(kValueObjects),
                                  [&](const ValueObject& object) { return label == object.label; });
    ASSERT_NE(row, std::end(kValueObjects)) << label;
    EXPECT_EQ(value_of(values, std::string(row->object) + ".1"), shown[i]["text"].asString())
        << label;
  }

  const std::vector<std::string> units = master_.Walk("kivrelUnitTable");
  const Json::Value status = Status();
  EXPECT_EQ(value_of(units, "kivrelUnitLine.1"), sim_address_);
  EXPECT_EQ(value_of(units, "kivrelUnitAddress.1"), "1");
  EXPECT_EQ(value_of(units, "kivrelUnitCommState.1"), "online");
  EXPECT_EQ(value_of(units, "kivrelUnitCommSince.1"), as_walked(status["since"].asString()));
  EXPECT_EQ(value_of(units, "kivrelUnitLastCycle.1"), as_walked(status["last_cycle"].asString()));
  EXPECT_EQ(value_of(units, "kivrelUnitCyclesCompleted.1"), status["cycles"].asString());
  EXPECT_EQ(value_of(units, "kivrelUnitCyclesFailed.1"), status["failed_cycles"].asString());
  EXPECT_EQ(value_of(units, "kivrelUnitRequestsRetried.1"), status["retried"].asString());
  EXPECT_EQ(value_of(units, "kivrelUnitLastError.1"), "");
  sim_test::stop_controller(controller);
}

TEST_F(SubagentTest, TheAlarmTableAndTheNotificationsFollowAnAlarm) {
  master_.Start();
  StartSimulator(true);
  auto controller = StartController({"--interval", "0.25"});
  std::vector<std::string> alarms;
  ASSERT_TRUE(Walked("kivrelAlarmTable", alarms)) << controller->standard_error();
  const Json::Value active = Status()["alarms"];
  ASSERT_EQ(active.size(), 1u);
  const std::string name = active[0]["name"].asString();
  EXPECT_EQ(value_of(alarms, "kivrelAlarmPointId.1.1"), "0401002003");
  EXPECT_EQ(value_of(alarms, "kivrelAlarmName.1.1"), name);
  EXPECT_EQ(value_of(alarms, "kivrelAlarmLevel.1.1"), active[0]["level"].asString());
  EXPECT_EQ(value_of(alarms, "kivrelAlarmSince.1.1"), as_walked(active[0]["since"].asString()));
  EXPECT_TRUE(eventually([&] { return master_.Walk("kivrelAlarmTable").empty(); }, 20s));

  const std::vector<std::string> traps = traps_.WaitForTraps(2, 10s);
  sim_test::stop_controller(controller);
  ASSERT_EQ(traps.size(), 2u);
  for (const auto& [trap, kind] :
       {std::pair{traps[0], "kivrelAlarmRaised"}, std::pair{traps[1], "kivrelAlarmCleared"}}) {
    EXPECT_TRUE(has(trap, std::string("snmpTrapOID.0 = ") + kind)) << trap;
    EXPECT_TRUE(has(trap, "kivrelAlarmPointId.1.1 = 0401002003")) << trap;
    EXPECT_TRUE(has(trap, "kivrelAlarmName.1.1 = " + name)) << trap;
    EXPECT_TRUE(has(trap, "kivrelAlarmLevel.1.1 = " + active[0]["level"].asString())) << trap;
    EXPECT_TRUE(has(trap, "kivrelAlarmSince.1.1 = " + as_walked(active[0]["since"].asString())))
        << trap;
    EXPECT_TRUE(has(trap, "kivrelEventTime.0 = ")) << trap;
  }
}

TEST_F(SubagentTest, AUnitGoingOfflineAndComingBackIsNotified) {
  const sim_test::ReservedPort reserved;
  const std::string address = "127.0.0.1:" + std::to_string(reserved.port());
  master_.Start();
  StartSimulator(false, address);
  auto controller =
      StartController({"--interval", "0.1", "--timeout", "0.2", "--offline-after", "1"});
  std::vector<std::string> units;
  ASSERT_TRUE(Walked("kivrelUnitTable", units)) << controller->standard_error();
  sim_.reset();
  const std::vector<std::string> offline = traps_.WaitForTraps(1, 20s);
  ASSERT_EQ(offline.size(), 1u) << controller->standard_error();
  // The tables follow within a second.
  EXPECT_TRUE(eventually(
      [&] {
        return value_of(master_.Walk("kivrelUnitTable"), "kivrelUnitCommState.1") == "offline";
      },
      10s));
  StartSimulator(false, address);
  const std::vector<std::string> traps = traps_.WaitForTraps(2, 20s);
  sim_test::stop_controller(controller);
  ASSERT_EQ(traps.size(), 2u);
  for (const auto& [trap, kind, state] : {std::tuple{traps[0], "kivrelUnitOffline", "offline"},
                                          std::tuple{traps[1], "kivrelUnitOnline", "online"}}) {
    EXPECT_TRUE(has(trap, std::string("snmpTrapOID.0 = ") + kind)) << trap;
    EXPECT_TRUE(has(trap, "kivrelUnitLine.1 = " + address)) << trap;
    EXPECT_TRUE(has(trap, "kivrelUnitAddress.1 = 1")) << trap;
    EXPECT_TRUE(has(trap, std::string("kivrelUnitCommState.1 = ") + state)) << trap;
    EXPECT_TRUE(has(trap, "kivrelUnitCommSince.1 = ")) << trap;
    EXPECT_TRUE(has(trap, "kivrelEventReason.0 = ")) << trap;
  }
}

// Here the controller starts with no master agent to connect to. Both changes are seen through ctl
// before snmpd starts, so the two notifications can reach the sink only if they were kept, and
// they must come in the order in which they happened.
TEST_F(SubagentTest, NotificationsWaitForTheMasterAgent) {
  StartSimulator(true);
  auto controller = StartController({"--interval", "0.25"});
  // The filter alarm comes and goes while there is no master agent.
  ASSERT_TRUE(eventually([&] { return Status()["alarms"].size() == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return Status()["alarms"].empty(); }, 20s));
  master_.Start();
  const std::vector<std::string> traps = traps_.WaitForTraps(2, 20s);
  sim_test::stop_controller(controller);
  ASSERT_EQ(traps.size(), 2u);
  EXPECT_TRUE(has(traps[0], "snmpTrapOID.0 = kivrelAlarmRaised")) << traps[0];
  EXPECT_TRUE(has(traps[1], "snmpTrapOID.0 = kivrelAlarmCleared")) << traps[1];
}

// examples/snmp/snmpd.conf as shipped, but for where snmpd listens (the
// test's port, given on its command line) and the socket's owner (the test
// runs as whoever runs it, not in snmpd's group).
std::string example_configuration() {
  std::string text =
      sim_test::read_file(std::string(KIVREL_SOURCE_DIR) + "/examples/snmp/snmpd.conf");
  for (const std::string line :
       {"agentAddress udp:161,udp6:161\n", "agentXPerms 0660 0750 Debian-snmp Debian-snmp\n"}) {
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) text.erase(at, line.size());
  }
  return text;
}

class SubagentWithTheExample : public SubagentTest {
 protected:
  // A second master agent with its own folder, socket and port. The one in the base class is built
  // too but not started in this test. It shares the trap sink, which exists by then because base
  // members are built first.
  snmp_test::MasterAgent example_{dir_.path() + "/example", traps_.port(), example_configuration()};
};

TEST_F(SubagentWithTheExample, ServesTheSnmpv3UserAndTheLoopbackCommunity) {
  example_.Start();
  StartSimulator(false);
  std::vector<std::string> argv{KIVREL_HOST_PATH,
                                "--tcp",
                                sim_address_,
                                "--config",
                                std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
                                "--interval",
                                "3600",
                                "--snmp",
                                example_.socket()};
  auto controller = std::make_unique<sim_test::Process>(argv, dir_.path());
  std::vector<std::string> units;
  EXPECT_TRUE(eventually([&] { return !(units = example_.Walk("kivrelUnitTable")).empty(); }, 20s))
      << controller->standard_error();
  EXPECT_EQ(value_of(units, "kivrelUnitLine.1"), sim_address_);
  EXPECT_EQ(value_of(example_.WalkV2c("kivrel-test", "kivrelUnitTable"), "kivrelUnitLine.1"),
            sim_address_);
  EXPECT_TRUE(example_.WalkV2c("public", "kivrelUnitTable").empty());
  sim_test::stop_controller(controller);
}

// registrations is how often the controller should log that it registered: once for each time it
// finds a master agent.
struct MasterTrouble {
  const char* name;
  bool there_at_start;
  std::size_t registrations;
};

void PrintTo(const MasterTrouble& c, std::ostream* out) { *out << c.name; }

// SubagentTest already derives from testing::Test, and TestWithParam would bring that base in a
// second time, so the parameter comes through WithParamInterface.
class SubagentWithMasterTrouble : public SubagentTest,
                                  public ::testing::WithParamInterface<MasterTrouble> {};

TEST_P(SubagentWithMasterTrouble, WarnsOnceRegistersAgainAndPollsOn) {
  if (GetParam().there_at_start) master_.Start();
  StartSimulator(false);
  auto controller = StartController({"--interval", "0.1"});
  std::vector<std::string> units;
  if (GetParam().there_at_start) {
    ASSERT_TRUE(Walked("kivrelUnitTable", units)) << controller->standard_error();
    // The walk before this shows that the subagent had registered, so what follows is the loss of
    // a working connection and not a slow start.
    master_.Stop();
  }
  // Polling goes on while the master agent is away.
  ASSERT_TRUE(eventually([&] { return Status()["cycles"].asInt() >= 3; }, 20s));
  // Counted from a moment when the master agent is known to be away; more than five further cycles
  // show that polling does not wait for it.
  const int cycles_while_away = Status()["cycles"].asInt();
  ASSERT_TRUE(eventually([&] { return Status()["cycles"].asInt() > cycles_while_away + 5; }, 20s));
  master_.Start();
  ASSERT_TRUE(Walked("kivrelUnitTable", units)) << controller->standard_error();
  // Trouble with SNMP must not count as a failed cycle of the unit.
  EXPECT_EQ(value_of(units, "kivrelUnitCyclesFailed.1"), "0");
  const std::string err = sim_test::stop_controller(controller);
  // One warning for the whole absence, however often the connection is tried again in that time.
  EXPECT_EQ(count_of(err, "warning SNMP: "), 1u) << err;
  EXPECT_EQ(count_of(err, "info SNMP: registered KIVREL-MIB"), GetParam().registrations) << err;
  EXPECT_EQ(count_of(err, "failed"), 0u) << err;
}

// Absent at the start gives one registration, when snmpd first appears. Restarted while polling
// gives two, one before the stop and one after it.
INSTANTIATE_TEST_SUITE_P(Trouble, SubagentWithMasterTrouble,
                         ::testing::Values(MasterTrouble{"AbsentAtStart", false, 1},
                                           MasterTrouble{"RestartedWhilePolling", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
