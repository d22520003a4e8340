// kivrel-host with --mqtt against the simulated unit and a real mosquitto:
// what a consumer of the broker sees, across a broker outage, a controller
// restart and a kill -9, and commands that come through the broker.
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/mqtt/broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrefix = "site/room";

// The air filter clogs and is changed, twice, a couple of seconds apart.
constexpr const char* kFilterScenario = R"({"events": [
  {"at": 1, "set": {"bit:8032": 1}},
  {"at": 3, "release": ["bit:8032"], "write": {"bit:8032": 0}},
  {"at": 5, "set": {"bit:8032": 1}},
  {"at": 7, "release": ["bit:8032"], "write": {"bit:8032": 0}}
]})";

Json::Value json_of(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string topic(const char* leaf) { return std::string(kPrefix) + "/1/" + leaf; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ControllerPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/ini/unicom");
    std::filesystem::copy_file(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                               dir_.path() + "/ini/unicom/kivrel.yaml");
    std::ofstream(dir_.path() + "/scenario.json") << kFilterScenario;
  }

  void StartSimulator(bool scenario) {
    std::vector<std::string> argv{KIVREL_SIM_PATH, "--tcp", "127.0.0.1:0"};
    if (scenario) argv.insert(argv.end(), {"--scenario", dir_.path() + "/scenario.json"});
    sim_ = std::make_unique<sim_test::Process>(argv);
    sim_address_ = sim_->first_line(10s).value_or("");
    ASSERT_FALSE(sim_address_.empty()) << sim_->standard_error();
  }

  std::unique_ptr<sim_test::Process> StartController(const std::vector<std::string>& extra,
                                                     const std::string& url = "") {
    std::vector<std::string> argv{KIVREL_HOST_PATH, "--tcp", sim_address_, "--interval", "0.25",
                                  "--config", std::string(KIVREL_SOURCE_DIR) + "/examples/kivrel.json",
                                  "--history", "history.db", "--mqtt",
                                  url.empty() ? broker_.open_url() : url, "--mqtt-prefix", kPrefix};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<sim_test::Process>(argv, dir_.path());
  }

  static std::string Stop(std::unique_ptr<sim_test::Process>& controller) {
    ::kill(controller->pid(), SIGTERM);
    const auto status = controller->wait(20s);
    EXPECT_EQ(status, 0) << controller->standard_error();
    std::string err = controller->standard_error();
    controller.reset();
    return err;
  }

  bool Retained(const std::string& name, const std::string& part,
                std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return mqtt_test::retained(broker_, name).find(part) != std::string::npos; },
                      limit);
  }

  sim_test::TemporaryDirectory dir_;
  mqtt_test::Broker broker_{dir_.path()};
  std::unique_ptr<sim_test::Process> sim_;
  std::string sim_address_;
};

// The states of the alarm messages in order, each number once.
std::vector<std::string> alarm_states(const std::vector<std::string>& payloads, long long* last_seq) {
  std::vector<std::string> states;
  for (const auto& payload : payloads) {
    const Json::Value alarm = json_of(payload);
    EXPECT_GT(alarm["seq"].asInt64(), *last_seq) << payload;
    *last_seq = alarm["seq"].asInt64();
    states.push_back(alarm["alarm_id"].asString() + " " + alarm["state"].asString());
  }
  return states;
}

const std::vector<std::string> kFilterAlarms = {"0401002003 raised", "0401002003 cleared",
                                                "0401002003 raised", "0401002003 cleared"};

TEST_F(ControllerPublishing, RetainsStatusAndStateAndPublishesTheAlarmsOfAScenario) {
  StartSimulator(true);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "alarm-watch");
  auto controller = StartController({});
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

  Stop(controller);
  EXPECT_EQ(json_of(mqtt_test::retained(broker_, std::string(kPrefix) + "/controller"))["reason"],
            "stopped");
}

TEST_F(ControllerPublishing, TheBrokerSaysOfflineThroughTheWillWhenTheControllerIsKilled) {
  StartSimulator(false);
  auto controller = StartController({});
  ASSERT_TRUE(Retained(std::string(kPrefix) + "/controller", "\"online\""));
  ::kill(controller->pid(), SIGKILL);
  controller->wait(10s);
  EXPECT_TRUE(Retained(std::string(kPrefix) + "/controller", "\"offline\""));
  EXPECT_EQ(json_of(mqtt_test::retained(broker_, std::string(kPrefix) + "/controller"))["reason"],
            "the connection to the controller was lost");
}

TEST_F(ControllerPublishing, LosesNoAlarmWhileTheBrokerIsAway) {
  StartSimulator(true);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "outage-watch");
  auto controller = StartController({});
  consumer.WaitForDistinct(topic("alarm"), 1, 20s);
  broker_.Stop();
  std::this_thread::sleep_for(4s);  // the cleared and raised in between
  broker_.Start();
  const auto alarms = consumer.WaitForDistinct(topic("alarm"), 4, 60s);
  const std::string err = Stop(controller);
  long long seq = 0;
  EXPECT_EQ(alarm_states(alarms, &seq), kFilterAlarms) << err;
  EXPECT_EQ(count_of(err, "alarm raised: ") + count_of(err, "alarm cleared: "), alarms.size());
  EXPECT_NE(err.find("warning mqtt: lost the connection to the broker at "), std::string::npos);
}

TEST_F(ControllerPublishing, LosesNoAlarmAcrossARestartOfTheControllerWhileTheBrokerIsAway) {
  StartSimulator(true);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "restart-watch");
  std::this_thread::sleep_for(300ms);
  broker_.Stop();
  auto controller = StartController({});
  ASSERT_TRUE(eventually([&] { return count_of(controller->standard_error(), "alarm ") >= 2; }, 20s));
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
  const auto read = sim_test::run_program({MBPOLL_PATH, "-0", "-1", "-t", "4", "-r", "3509", "-c", "1",
                                           "-p", sim_address_.substr(sim_address_.rfind(':') + 1),
                                           "127.0.0.1"});
  EXPECT_NE(read.out.find("[3509]: \t0"), std::string::npos) << read.out;
  const auto events = consumer.WaitForDistinct(topic("event"), 1, 10s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json_of(events.back())["event"], "command");
  Stop(controller);
}

TEST_F(ControllerPublishing, CommandsFromTheBrokerAreOffUnlessAskedFor) {
  StartSimulator(false);
  mqtt_test::Consumer consumer(broker_, std::string(kPrefix) + "/#", "no-command-watch");
  auto controller = StartController({});
  ASSERT_TRUE(Retained(topic("status"), "\"online\""));
  sim_test::run_program({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p",
                         std::to_string(broker_.open_port()), "-q", "1", "-t", topic("command"),
                         "-m", "off"});
  std::this_thread::sleep_for(1500ms);
  Stop(controller);
  EXPECT_TRUE(mqtt_test::payloads_on(consumer.Lines(), topic("command/result")).empty());
}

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
  if (!GetParam().broker_there) broker_.Stop();
  ::setenv("KIVREL_MQTT_PASSWORD", GetParam().password, 1);
  auto controller = StartController({"--mqtt-user", mqtt_test::kUser, "--cycles", "8"}, broker_.url());
  ::unsetenv("KIVREL_MQTT_PASSWORD");
  ASSERT_EQ(controller->wait(30s), 0) << controller->standard_error();
  const std::string err = controller->standard_error();
  EXPECT_NE(err.find("cycle 8 done"), std::string::npos) << err;
  std::string warning = std::string("warning mqtt: ") + GetParam().warning;
  warning.replace(warning.find("URL"), 3, broker_.url());
  EXPECT_EQ(count_of(err, warning), 1u) << err;
  EXPECT_EQ(err.find(GetParam().password), std::string::npos);
}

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
      << R"(", "prefix": "site/from-file"}})";
  auto controller = std::make_unique<sim_test::Process>(
      std::vector<std::string>{KIVREL_HOST_PATH, "--units", "units.json", "--interval", "0.25"},
      dir_.path());
  EXPECT_TRUE(Retained("site/from-file/1/status", "\"online\"")) << controller->standard_error();
  Stop(controller);
}

TEST_F(ControllerPublishing, PublishesOverTlsWithAClientCertificate) {
  StartSimulator(false);
  auto controller = StartController({"--mqtt-ca", broker_.file("ca.crt"), "--mqtt-cert",
                                     broker_.file("client.crt"), "--mqtt-key",
                                     broker_.file("client.key")},
                                    "mqtts://127.0.0.1:" + std::to_string(broker_.tls_port()));
  EXPECT_TRUE(Retained(topic("status"), "\"online\"")) << controller->standard_error();
  Stop(controller);
}

}  // namespace
