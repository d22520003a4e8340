// kivrel-host with --mqtt against the simulated unit and a real mosquitto:
// what a consumer of the broker sees, across a broker outage, a controller
// restart and a kill -9, and commands that come through the broker.
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mqtt/broker.h"

namespace {

using mqtt_test::json_of;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the controller as a process of its own and judges it by three things: the lines a consumer
// collected, the messages the broker retains and the controller's standard error. Each test starts
// the simulator first, because the controller's command line needs its address; where a consumer
// must miss nothing, it subscribes before the controller starts. The fixture owns the broker and
// the directory the controllers run in, so a second controller in a test finds the history of the
// first. Conditions are polled up to a limit, and fixed sleeps stand where time has to pass.
constexpr const char* kPrefix = "site/room";

// The air filter clogs and is changed, twice, a couple of seconds apart.
constexpr const char* kFilterScenario = R"({"events": [
  {"at": 1, "set": {"bit:8032": 1}},
  {"at": 3, "release": ["bit:8032"], "write": {"bit:8032": 0}},
  {"at": 5, "set": {"bit:8032": 1}},
  {"at": 7, "release": ["bit:8032"], "write": {"bit:8032": 0}}
]})";

// The condition is tried before the clock is looked at, so it runs at least once, even with a
// limit of zero. The limit is checked between tries, so a slow condition can overrun it.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The 1 is the unit's number, as each test has a single unit. A leaf may hold a further level, as
// "command/result", or be the wildcard "+".
std::string topic(const char* leaf) { return std::string(kPrefix) + "/1/" + leaf; }

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ControllerPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controllers run in this directory, so the file has to lie under it at the relative path
    // ini/unicom/kivrel.yaml.
    std::filesystem::create_directories(dir_.path() + "/ini/unicom");
    std::filesystem::copy_file(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                               dir_.path() + "/ini/unicom/kivrel.yaml");
    std::ofstream(dir_.path() + "/scenario.json") << kFilterScenario;
  }

  void StartSimulator(bool scenario) {
    // Port 0 lets the system choose a free port; the simulator's first line of output then says
    // which address it got.
    std::vector<std::string> argv{KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0"};
    if (scenario) argv.insert(argv.end(), {"--scenario", dir_.path() + "/scenario.json"});
    sim_ = std::make_unique<sim_test::Process>(argv);
    // No line within 10 s becomes an empty address, which the check below reports with the
    // simulator's own error text.
    sim_address_ = sim_->first_line(10s).value_or("");
    ASSERT_FALSE(sim_address_.empty()) << sim_->standard_error();
  }

  std::unique_ptr<sim_test::Process> StartController(const std::vector<std::string>& extra,
                                                     const std::string& url = "") {
    std::vector<std::string> argv{KIVREL_HOST_PATH,
                                  "--tcp",
                                  sim_address_,
                                  "--interval",
                                  "0.25",
                                  "--config",
                                  std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
                                  "--history",
                                  "history.db",
                                  "--mqtt",
                                  url.empty() ? broker_.open_url() : url,
                                  "--mqtt-prefix",
                                  kPrefix};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<sim_test::Process>(argv, dir_.path());
  }

  static std::string Stop(std::unique_ptr<sim_test::Process>& controller) {
    ::kill(controller->pid(), SIGTERM);
    // SIGTERM asks for an orderly end, which must come within 20 s and with status 0.
    const auto status = controller->wait(20s);
    EXPECT_EQ(status, 0) << controller->standard_error();
    // Taken after the exit, so that the last lines are in it, and before the reset, which destroys
    // the process object that holds it.
    std::string err = controller->standard_error();
    controller.reset();
    return err;
  }

  bool Retained(const std::string& name, const std::string& part,
                std::chrono::milliseconds limit = 10s) const {
    return eventually(
        [&] { return mqtt_test::retained(broker_, name).find(part) != std::string::npos; }, limit);
  }

  // The order of these members matters: the broker is built from the directory's path and needs
  // the directory for its whole life. Destruction runs backwards, so the simulator ends first,
  // then the broker, and the directory goes last.
  sim_test::TemporaryDirectory dir_;
  mqtt_test::Broker broker_{dir_.path()};
  std::unique_ptr<sim_test::Process> sim_;
  std::string sim_address_;
};

// The states of the alarm messages in order, each number once.
std::vector<std::string> alarm_states(const std::vector<std::string>& payloads,
                                      long long* last_seq) {
  std::vector<std::string> states;
  for (const auto& payload : payloads) {
    const Json::Value alarm = json_of(payload);
    EXPECT_GT(alarm["seq"].asInt64(), *last_seq) << payload;
    *last_seq = alarm["seq"].asInt64();
    states.push_back(alarm["alarm_id"].asString() + " " + alarm["state"].asString());
  }
  return states;
}

// Two rounds of the scenario: raised at 1 s, cleared at 3 s, raised at 5 s and cleared at 7 s.
const std::vector<std::string> kFilterAlarms = {"0401002003 raised", "0401002003 cleared",
                                                "0401002003 raised", "0401002003 cleared"};

TEST_F(ControllerPublishing, RetainsStatusAndStateAndPublishesTheAlarmsOfAScenario) {
  StartSimulator(true);
  // Subscribed before the controller exists, so the first alarm cannot slip past.
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "alarm-watch");
  auto controller = StartController({});
  // QoS 1 may deliver a message twice, so different payloads are counted, not lines.
  const auto alarms = consumer.WaitForDistinct(topic("alarm"), 4, 30s);
  long long seq = 0;
  EXPECT_EQ(alarm_states(alarms, &seq), kFilterAlarms);
  EXPECT_EQ(json_of(alarms.at(0))["unit"].asInt(), 1);
  EXPECT_EQ(json_of(alarms.at(0))["level"].asInt(), 2);
  EXPECT_FALSE(json_of(alarms.at(0))["time"].asString().empty());

  const Json::Value status = json_of(mqtt_test::retained(broker_, topic("status")));
  EXPECT_EQ(status["state"], "online");
  const std::string state = mqtt_test::retained(broker_, topic("state"));
  EXPECT_EQ(state.find("\\u"), std::string::npos) << "escaped texts in the state";
  EXPECT_TRUE(json_of(state)["snapshot"].isObject()) << state.substr(0, 200);
  EXPECT_GT(json_of(state)["cycle"].asInt(), 0);
  EXPECT_EQ(json_of(mqtt_test::retained(broker_, std::string(kPrefix) + "/controller"))["state"],
            "online");

  // The messages below are read after the process has ended, so they are what the controller left
  // behind in the broker. The unit's topic and the controller's own topic give different reasons.
  Stop(controller);
  EXPECT_EQ(json_of(mqtt_test::retained(broker_, std::string(kPrefix) + "/controller"))["reason"],
            "stopped");
  const Json::Value stopped = json_of(mqtt_test::retained(broker_, topic("status")));
  EXPECT_EQ(stopped["state"], "offline");
  EXPECT_EQ(stopped["reason"], "controller stopped");
}

// The units file's entry of a unit of the simulator, at its slave address.
std::string unit_entry(int device_id, const std::string& address) {
  return "{\"device_id\": " + std::to_string(device_id) + ", \"tcp\": \"" + address +
         "\", \"slave\": " + std::to_string(device_id) +
         ", \"config\": \"" KIVREL_SOURCE_DIR "/examples/kivrel.json\"}";
}

// A unit removed by a reload while its alarm is raised, and added back by
// the next: a consumer sees the alarm raised once, before the unit's
// offline status of its removal and of the stop.
TEST_F(ControllerPublishing, AUnitAddedBackByAReloadDoesNotRaiseItsActiveAlarmAgain) {
  std::ofstream(dir_.path() + "/scenario.json")
      << R"({"events": [{"at": 1, "set": {"bit:8032": 1}}]})";
  StartSimulator(true);
  const std::string both =
      "[" + unit_entry(1, sim_address_) + ", " + unit_entry(2, sim_address_) + "]";
  std::ofstream(dir_.path() + "/u.json") << both;
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/1/#", "re-added");
  auto controller = std::make_unique<sim_test::Process>(
      std::vector<std::string>{KIVREL_HOST_PATH, "--units", "u.json", "--interval", "0.25",
                               "--history", "history.db", "--mqtt", broker_.open_url(),
                               "--mqtt-prefix", kPrefix, "--verbose"},
      dir_.path());
  const auto said = [&](const std::string& text) {
    return eventually([&] { return controller->standard_error().find(text) != std::string::npos; },
                      30s);
  };
  ASSERT_EQ(consumer.WaitForDistinct(topic("alarm"), 1, 30s).size(), 1u);

  std::ofstream(dir_.path() + "/u.json") << "[" + unit_entry(2, sim_address_) + "]";
  ::kill(controller->pid(), SIGHUP);
  ASSERT_TRUE(said("0 added, 1 removed, 0 changed, 1 unchanged"));
  std::ofstream(dir_.path() + "/u.json") << both;
  ::kill(controller->pid(), SIGHUP);
  ASSERT_TRUE(said("1 added, 0 removed, 0 changed, 1 unchanged"));
  const std::size_t added_at = controller->standard_error().size();
  ASSERT_TRUE(eventually(
      [&] {
        return count_of(controller->standard_error().substr(added_at), "unit 1: cycle ") >= 4;
      },
      30s));
  const std::string err = Stop(controller);

  std::vector<std::string> states;
  const auto offline_twice = [&] {
    states.clear();
    for (const auto& line : consumer.Lines())
      if (line.rfind(topic("alarm") + " ", 0) == 0)
        states.push_back(json_of(line.substr(line.find(' ') + 1))["state"].asString());
      else if (line.rfind(topic("status") + " ", 0) == 0 &&
               json_of(line.substr(line.find(' ') + 1))["state"] == "offline")
        states.push_back("offline");
    return std::count(states.begin(), states.end(), "offline") >= 2;
  };
  ASSERT_TRUE(eventually(offline_twice, 30s)) << consumer.Lines().size();
  EXPECT_EQ(states, (std::vector<std::string>{"raised", "offline", "offline"})) << err;
  EXPECT_EQ(count_of(err, "unit 1: alarm raised: "), 1u) << err;
}

TEST_F(ControllerPublishing, TheBrokerSaysOfflineThroughTheWillWhenTheControllerIsKilled) {
  StartSimulator(false);
  auto controller = StartController({});
  ASSERT_TRUE(Retained(std::string(kPrefix) + "/controller", "\"online\""));
  ::kill(controller->pid(), SIGKILL);
  controller->wait(10s);
  EXPECT_TRUE(Retained(std::string(kPrefix) + "/controller", "\"offline\""));
  const Json::Value will =
      json_of(mqtt_test::retained(broker_, std::string(kPrefix) + "/controller"));
  EXPECT_EQ(will["reason"], "the connection to the controller was lost");
  EXPECT_EQ(will["since"].asString().rfind("20", 0), 0u) << will.toStyledString();
}

TEST_F(ControllerPublishing, LosesNoAlarmWhileTheBrokerIsAway) {
  StartSimulator(true);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "outage-watch");
  auto controller = StartController({});
  // The outage starts after the first alarm got through, so the messages have to continue a
  // sequence the consumer already knows.
  consumer.WaitForDistinct(topic("alarm"), 1, 20s);
  broker_.Stop();
  std::this_thread::sleep_for(4s);  // the cleared and raised in between
  broker_.Start();
  // The consumer's session is persistent and it reconnects by itself, so the same object collects
  // the alarms from before and after the outage.
  const auto alarms = consumer.WaitForDistinct(topic("alarm"), 4, 60s);
  const std::string err = Stop(controller);
  long long seq = 0;
  // The numbers must rise over the whole list, so alarms held back during the outage have to
  // arrive in their old order.
  EXPECT_EQ(alarm_states(alarms, &seq), kFilterAlarms) << err;
  // The controller's log is a second witness: it must tell of as many alarms as the consumer
  // received, here four.
  EXPECT_EQ(count_of(err, "alarm raised: ") + count_of(err, "alarm cleared: "), alarms.size());
  EXPECT_NE(err.find("warning mqtt: lost the connection to the broker at "), std::string::npos);
}

// At a boot the controller may come up before the broker.
TEST_F(ControllerPublishing, ConnectsToABrokerThatComesAfterItsStart) {
  StartSimulator(true);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "late-broker-watch");
  std::this_thread::sleep_for(300ms);
  broker_.Stop();
  auto controller = StartController({});
  ASSERT_TRUE(eventually(
      [&] {
        return controller->standard_error().find("cannot reach the broker") != std::string::npos;
      },
      10s));
  broker_.Start();
  EXPECT_TRUE(Retained(std::string(kPrefix) + "/controller", "\"online\"", 20s))
      << controller->standard_error();
  const auto alarms = consumer.WaitForDistinct(topic("alarm"), 4, 60s);
  const std::string err = Stop(controller);
  long long seq = 0;
  EXPECT_EQ(alarm_states(alarms, &seq), kFilterAlarms) << err;
}

TEST_F(ControllerPublishing, LosesNoAlarmAcrossARestartOfTheControllerWhileTheBrokerIsAway) {
  StartSimulator(true);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "restart-watch");
  std::this_thread::sleep_for(300ms);
  broker_.Stop();
  auto controller = StartController({});
  ASSERT_TRUE(
      eventually([&] { return count_of(controller->standard_error(), "alarm ") >= 2; }, 20s));
  std::string err = Stop(controller);
  broker_.Start();
  controller = StartController({});
  const auto alarms = consumer.WaitForDistinct(topic("alarm"), 4, 60s);
  err += Stop(controller);
  long long seq = 0;
  EXPECT_EQ(alarm_states(alarms, &seq), kFilterAlarms) << err;
}

TEST_F(ControllerPublishing, ACommandThroughTheBrokerSwitchesTheUnitOff) {
  StartSimulator(false);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "command-watch");
  auto controller = StartController({"--mqtt-commands"});
  ASSERT_TRUE(Retained(topic("status"), "\"online\""));
  const auto sent = sim_test::run_program(
      {MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker_.open_port()), "-q", "1",
       "-t", topic("command"), "-m", R"({"command": "off", "id": 7})"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto results = consumer.WaitForDistinct(topic("command/result"), 1, 20s);
  ASSERT_EQ(results.size(), 1u) << controller->standard_error();
  const Json::Value result = json_of(results[0]);
  EXPECT_EQ(result["command"], "off");
  EXPECT_EQ(result["id"], 7);
  EXPECT_TRUE(result["ok"].asBool()) << results[0];
  EXPECT_TRUE(result["success"].asBool()) << results[0];
  const auto read =
      sim_test::run_program({MBPOLL_PATH, "-0", "-1", "-t", "4", "-r", "3509", "-c", "1", "-p",
                             sim_address_.substr(sim_address_.rfind(':') + 1), "127.0.0.1"});
  EXPECT_NE(read.out.find("[3509]: \t0"), std::string::npos) << read.out;
  const auto events = consumer.WaitForDistinct(topic("event"), 1, 10s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json_of(events.back())["event"], "command");
  Stop(controller);
}

// What a consumer holds from the state and changes it received: the latest
// state, and on it the latest changes that name it as their base.
Json::Value rebuilt_snapshot(const std::vector<std::string>& lines) {
  Json::Value state;
  Json::Value changes;
  // In the order they came, a state and the changes on it.
  for (const auto& line : lines) {
    if (line.rfind(topic("state") + " ", 0) == 0)
      state = json_of(line.substr(topic("state").size() + 1));
    if (line.rfind(topic("changes") + " ", 0) == 0)
      changes = json_of(line.substr(topic("changes").size() + 1));
  }
  Json::Value snapshot = state["snapshot"];
  if (!changes.isObject() || changes["base"] != state["cycle"]) return snapshot;
  const Json::Value& changed = changes["changes"];
  for (const auto& key : changed.getMemberNames()) {
    if (!changed[key].isObject()) {
      snapshot[key] = changed[key];
      continue;
    }
    for (const auto& inner : changed[key].getMemberNames())
      snapshot[key][inner] = changed[key][inner];
  }
  return snapshot;
}

// The members in which two snapshots differ, one level into objects.
std::vector<std::string> differing_members(const Json::Value& ours, const Json::Value& theirs) {
  std::vector<std::string> differing;
  // The walk follows the members of theirs, so a member missing from ours is named, as "key" or
  // "key/inner".
  for (const auto& key : theirs.getMemberNames()) {
    if (!theirs[key].isObject()) {
      // Reading an absent member gives null, so isMember is what tells a missing member from one
      // that is there and null.
      if (!ours.isMember(key) || ours[key] != theirs[key]) differing.push_back(key);
      continue;
    }
    for (const auto& inner : theirs[key].getMemberNames())
      if (!ours[key].isMember(inner) || ours[key][inner] != theirs[key][inner])
        differing.push_back(key + "/" + inner);
  }
  // A top-level member that just ours has is not met in the walk, but it shows in the count: two
  // members against one adds this entry.
  if (ours.size() != theirs.size()) differing.push_back("(the number of members)");
  return differing;
}

Json::Value snapshot_file(const std::string& path) {
  // A file that cannot be opened reads as empty text, which is no JSON and becomes null; the
  // caller checks for an object.
  std::ifstream in(path);
  return json_of(std::string(std::istreambuf_iterator<char>(in), {}));
}

// What happens while the late consumer is listening; after each of these its picture must match
// the file again.
enum class Upset { None, BrokerRestart, ControllerRestart };

struct LateJoin {
  const char* name;
  Upset upset;
};

void PrintTo(const LateJoin& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ConsumerJoiningLate : public ControllerPublishing,
                            public ::testing::WithParamInterface<LateJoin> {};

// A consumer that joins while the unit runs holds, from the retained state
// and the changes after it, the snapshot the controller wrote for the last
// cycle; so does one that joins after the controller stopped, from the
// retained messages alone.
TEST_P(ConsumerJoiningLate, RebuildsTheSnapshotOfTheLastCycleMemberByMember) {
  StartSimulator(true);
  const std::vector<std::string> run{"--cycles", "40", "--snapshot", "snapshot.json", "--verbose"};
  auto controller = StartController(run);
  ASSERT_TRUE(
      eventually([&] { return count_of(controller->standard_error(), "cycle 6 done") == 1; }, 20s));
  mqtt_test::Consumer consumer(broker_, topic("+"), "late-watch");
  std::string err;
  if (GetParam().upset == Upset::BrokerRestart) {
    broker_.Stop();
    std::this_thread::sleep_for(1s);
    broker_.Start();
  }
  EXPECT_EQ(controller->wait(30s), 0) << controller->standard_error();
  err = controller->standard_error();
  if (GetParam().upset == Upset::ControllerRestart) {
    controller = StartController(run);
    EXPECT_EQ(controller->wait(30s), 0) << controller->standard_error();
    err += controller->standard_error();
  }
  const Json::Value written = snapshot_file(dir_.path() + "/snapshot.json");
  ASSERT_TRUE(written.isObject());
  std::this_thread::sleep_for(500ms);  // the last messages to the consumer
  std::string seen;
  for (const auto& line : consumer.Lines()) seen += line.substr(0, 90) + "\n";
  EXPECT_EQ(differing_members(rebuilt_snapshot(consumer.Lines()), written),
            std::vector<std::string>{})
      << err << seen;
  mqtt_test::Consumer after(broker_, topic("+"), "after-watch");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(differing_members(rebuilt_snapshot(after.Lines()), written),
            std::vector<std::string>{});
  // The example consumer, from the retained messages alone.
  sim_test::Process example(
      {"/usr/bin/python3", std::string(KIVREL_SOURCE_DIR) + "/examples/mqtt_consumer.py",
       "127.0.0.1:" + std::to_string(broker_.open_port()), std::string(kPrefix) + "/1"});
  std::string last = example.first_line(5s).value_or("");
  std::this_thread::sleep_for(1s);  // the other retained message
  ::kill(example.pid(), SIGTERM);
  example.wait(5s);
  std::istringstream rest(example.standard_output());
  for (std::string line; std::getline(rest, line);)
    if (!line.empty()) last = line;
  EXPECT_EQ(differing_members(json_of(last), written), std::vector<std::string>{})
      << example.standard_error();
  const auto states = mqtt_test::payloads_on(consumer.Lines(), topic("state"));
  const auto changes = mqtt_test::payloads_on(consumer.Lines(), topic("changes"));
  EXPECT_FALSE(changes.empty());
  // A state with a line feed inside would come as two lines, neither JSON.
  for (const auto& state : states) EXPECT_TRUE(json_of(state).isObject()) << state.substr(0, 100);
}

INSTANTIATE_TEST_SUITE_P(Joins, ConsumerJoiningLate,
                         ::testing::Values(LateJoin{"WhileAllGoesWell", Upset::None},
                                           LateJoin{"AcrossABrokerRestart", Upset::BrokerRestart},
                                           LateJoin{"AcrossAControllerRestart",
                                                    Upset::ControllerRestart}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerPublishing, ARetainedCommandIsNotCarriedOutAtTheStartNorAfterAReconnection) {
  StartSimulator(false);
  const auto publish = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{MOSQUITTO_PUB_PATH,
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(broker_.open_port()),
                                  "-q",
                                  "1",
                                  "-t",
                                  topic("command")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto sent = sim_test::run_program(argv);
    EXPECT_EQ(sent.status, 0) << sent.err;
  };
  publish({"-r", "-m", "off"});
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "retained-command-watch");
  auto controller = StartController({"--mqtt-commands"});
  const auto results = consumer.WaitForDistinct(topic("command/result"), 1, 20s);
  ASSERT_EQ(results.size(), 1u) << controller->standard_error();
  const Json::Value result = json_of(results[0]);
  EXPECT_EQ(result["command"], "off");
  EXPECT_EQ(result["unit"], 1);
  EXPECT_FALSE(result["ok"].asBool());
  EXPECT_FALSE(result["success"].asBool());
  EXPECT_NE(result["error"].asString().find("retained"), std::string::npos) << results[0];
  broker_.Stop();
  std::this_thread::sleep_for(1500ms);
  broker_.Start();
  ASSERT_TRUE(eventually(
      [&] { return count_of(controller->standard_error(), "mqtt: connected") >= 2; }, 20s));
  std::this_thread::sleep_for(1s);  // the retained command again, after the new subscription
  // Cleared by an empty retained message: no command, no error.
  publish({"-r", "-n"});
  std::this_thread::sleep_for(500ms);
  const std::string err = Stop(controller);
  // The broker may hand the consumer a QoS 1 result twice across its
  // restart; the controller's warning says how often it refused.
  EXPECT_EQ(consumer.WaitForDistinct(topic("command/result"), 2, 100ms).size(), 1u) << err;
  EXPECT_EQ(
      count_of(err,
               "warning mqtt: unit 1: a retained command from the broker, not carried out: off"),
      1u)
      << err;
  const auto read =
      sim_test::run_program({MBPOLL_PATH, "-0", "-1", "-t", "4", "-r", "3509", "-c", "1", "-p",
                             sim_address_.substr(sim_address_.rfind(':') + 1), "127.0.0.1"});
  EXPECT_NE(read.out.find("[3509]: \t1"), std::string::npos)
      << "the unit was switched: " << read.out;
}

// The error is a part of the expected text, not the whole of it.
struct MalformedCase {
  const char* name;
  const char* payload;
  const char* error;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class ControllerCommandErrors : public ControllerPublishing,
                                public ::testing::WithParamInterface<MalformedCase> {};

// Every result names the command and the unit, an error one too.
TEST_P(ControllerCommandErrors, AreAResultNamingTheCommandAndTheUnit) {
  StartSimulator(false);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "command-error-watch");
  auto controller = StartController({"--mqtt-commands"});
  ASSERT_TRUE(Retained(topic("status"), "\"online\""));
  const auto sent = sim_test::run_program({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p",
                                           std::to_string(broker_.open_port()), "-q", "1", "-t",
                                           topic("command"), "-m", GetParam().payload});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto results = consumer.WaitForDistinct(topic("command/result"), 1, 20s);
  // Stopped before the number of results is checked, because a failed ASSERT leaves the test at
  // once.
  Stop(controller);
  ASSERT_EQ(results.size(), 1u);
  const Json::Value result = json_of(results[0]);
  EXPECT_EQ(result["unit"], 1) << results[0];
  // Asks for the member itself and not for its value, since malformed JSON has no command of its
  // own to name.
  EXPECT_TRUE(result.isMember("command")) << results[0];
  EXPECT_FALSE(result["ok"].asBool()) << results[0];
  EXPECT_FALSE(result["success"].asBool()) << results[0];
  EXPECT_NE(result["error"].asString().find(GetParam().error), std::string::npos) << results[0];
}

// Plain text is taken as a command, so the error repeats the unknown word. The second payload
// lacks its closing brace and is refused as a request.
INSTANTIATE_TEST_SUITE_P(
    Errors, ControllerCommandErrors,
    ::testing::Values(MalformedCase{"UnknownCommand", "switch-off", "switch-off"},
                      MalformedCase{"MalformedJson", R"({"command": "off")", "malformed request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerPublishing, CommandsFromTheBrokerAreOffUnlessAskedFor) {
  StartSimulator(false);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "no-command-watch");
  auto controller = StartController({});
  // The controller is known to be at work, so the silence that follows is not due to a slow start.
  ASSERT_TRUE(Retained(topic("status"), "\"online\""));
  sim_test::run_program({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p",
                         std::to_string(broker_.open_port()), "-q", "1", "-t", topic("command"),
                         "-m", "off"});
  // That nothing comes cannot be waited for, so the test gives the command six polling intervals
  // of 0.25 s to show an effect.
  std::this_thread::sleep_for(1500ms);
  Stop(controller);
  EXPECT_TRUE(mqtt_test::payloads_on(consumer.Lines(), topic("command/result")).empty());
}

// The password serves twice: the controller gets it through the environment, and the log is then
// searched for it.
struct BrokerTrouble {
  const char* name;
  bool broker_there;
  const char* password;
  const char* warning;
};

void PrintTo(const BrokerTrouble& c, std::ostream* out) { *out << c.name; }

class ControllerWithBrokerTrouble : public ControllerPublishing,
                                    public ::testing::WithParamInterface<BrokerTrouble> {};

TEST_P(ControllerWithBrokerTrouble, WarnsOnceAndPollsOn) {
  StartSimulator(false);
  // Stopped before the controller starts, so that no connection is made at all.
  if (!GetParam().broker_there) broker_.Stop();
  ::setenv("KIVREL_MQTT_PASSWORD", GetParam().password, 1);
  // Started between setting and unsetting the variable, because a process takes its environment
  // when it starts. broker_.url() is the listener that asks for a user and password.
  auto controller = StartController({"--mqtt-user", mqtt_test::kUser, "--cycles", "8", "--verbose"},
                                    broker_.url());
  ::unsetenv("KIVREL_MQTT_PASSWORD");
  // Reaching its eighth cycle and ending with status 0 shows that trouble with the broker does not
  // hold up the polling of the unit.
  ASSERT_EQ(controller->wait(30s), 0) << controller->standard_error();
  const std::string err = controller->standard_error();
  EXPECT_NE(err.find("cycle 8 done"), std::string::npos) << err;
  std::string warning = std::string("warning mqtt: ") + GetParam().warning;
  // The broker's port is chosen at run time, so the table writes URL and the real address is put
  // in here.
  warning.replace(warning.find("URL"), 3, broker_.url());
  // Once for the whole run, and not again for a further failed attempt.
  EXPECT_EQ(count_of(err, warning), 1u) << err;
  // The password must not appear in the log, not even in the warning about a refused login.
  EXPECT_EQ(err.find(GetParam().password), std::string::npos);
}

// The case without a broker has the right password, so the missing broker is the one thing wrong.
INSTANTIATE_TEST_SUITE_P(
    Trouble, ControllerWithBrokerTrouble,
    ::testing::Values(BrokerTrouble{"WrongPassword", true, "not-the-password",
                                    "the broker at URL refused the connection: "},
                      BrokerTrouble{"NoBroker", false, "right-password",
                                    "cannot reach the broker at URL: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerPublishing, TakesTheBrokerFromTheUnitsFile) {
  StartSimulator(false);
  std::ofstream(dir_.path() + "/units.json")
      << R"({"units": [{"tcp": ")" << sim_address_ << R"(", "config": ")" << KIVREL_SOURCE_DIR
      << R"(/examples/kivrel.json"}], "mqtt": {"url": ")" << broker_.open_url()
      << R"(", "prefix": "site/from-file", "values": true}})";
  auto controller = std::make_unique<sim_test::Process>(
      std::vector<std::string>{KIVREL_HOST_PATH, "--units", "units.json", "--interval", "0.25"},
      dir_.path());
  EXPECT_TRUE(Retained("site/from-file/1/status", "\"online\"")) << controller->standard_error();
  EXPECT_TRUE(Retained("site/from-file/1/value/on-off/meta", "\"label\":\"On/off\""));
  Stop(controller);
}

TEST_F(ControllerPublishing, RetainsEachMainValueOnATopicOfItsOwnWhenAskedFor) {
  StartSimulator(false);
  auto controller = StartController({"--mqtt-values"});
  EXPECT_TRUE(Retained(topic("value/return-air-temperature/meta"),
                       R"({"label":"Return-air temperature","unit":"°C"})"))
      << controller->standard_error();
  const std::string value = mqtt_test::retained(broker_, topic("value/return-air-temperature"));
  EXPECT_TRUE(std::regex_match(value, std::regex("-?[0-9]+\\.[0-9]"))) << value;
  Stop(controller);
}

TEST_F(ControllerPublishing, PublishesOverTlsWithAClientCertificate) {
  StartSimulator(false);
  auto controller =
      StartController({"--mqtt-ca", broker_.file("ca.crt"), "--mqtt-cert",
                       broker_.file("client.crt"), "--mqtt-key", broker_.file("client.key")},
                      "mqtts://127.0.0.1:" + std::to_string(broker_.tls_port()));
  EXPECT_TRUE(Retained(topic("status"), "\"online\"")) << controller->standard_error();
  Stop(controller);
}

}  // namespace
