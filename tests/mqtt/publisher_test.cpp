// The publisher against a real mosquitto: retained topics, the outbox
// delivered in order across a broker outage and a restart, and the warnings
// for a broker that refuses or is not there.
#include "controller/mqtt/publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/mqtt/broker.h"

namespace {

using namespace controller::mqtt;
using namespace std::chrono_literals;

// The payload is the bare number, so what the consumer received can be compared directly with
// sequence().
std::string numbered(long long seq) { return std::to_string(seq); }

class PublisherTest : public ::testing::Test {
 protected:
  ClientSettings Settings(int port) const {
    ClientSettings settings;
    settings.address.host = "127.0.0.1";
    settings.address.port = port;
    settings.client_id = "kivrel-test-publisher";
    settings.will_payload = "gone";
    return settings;
  }
  std::unique_ptr<Publisher> Make(const ClientSettings& settings) const {
    return std::make_unique<Publisher>(
        settings, "site/controller", std::make_unique<Outbox>(dir_.path() + "/outbox.db", 100000));
  }
  std::unique_ptr<Publisher> Make() const { return Make(Settings(broker_.open_port())); }

  sim_test::TemporaryDirectory dir_;
  mqtt_test::Broker broker_{dir_.path()};
};

// Both ends are included: sequence(1, 3) gives "1", "2", "3".
std::vector<std::string> sequence(long long first, long long last) {
  std::vector<std::string> seqs;
  for (long long seq = first; seq <= last; ++seq) seqs.push_back(std::to_string(seq));
  return seqs;
}

TEST_F(PublisherTest, RetainedTopicsHoldTheLatestAndTheControllerGoesOfflineOnStop) {
  auto publisher = Make();
  publisher->Retain("site/1/status", "first");
  // Both values are set before Start, so only the later one may remain on the topic.
  publisher->Retain("site/1/status", "latest");
  publisher->Start("here");
  mqtt_test::Consumer consumer(broker_, "site/#", "retained-watch");
  // One line for each of the two topics shows that both reached the broker before the retained
  // values are asked for.
  consumer.WaitForLines(2, 5s);
  EXPECT_EQ(mqtt_test::retained(broker_, "site/1/status"), "latest");
  EXPECT_EQ(mqtt_test::retained(broker_, "site/controller"), "here");
  publisher->Stop("stopped");
  EXPECT_EQ(mqtt_test::retained(broker_, "site/controller"), "stopped");
}

// Each retained topic keeps the QoS it was given, as a new subscriber at
// QoS 1 receives it.
TEST_F(PublisherTest, RetainedTopicsKeepTheirQos) {
  auto publisher = Make();
  publisher->Retain("site/1/status", "online");
  publisher->Retain("site/1/state", "values", 0);
  publisher->Start("here");
  // At QoS 0 nothing says when the broker has the state: wait until it passes it on.
  mqtt_test::Consumer consumer(broker_, "site/1/#", "qos-watch");
  consumer.WaitForLines(2, 5s);
  ASSERT_EQ(mqtt_test::retained(broker_, "site/1/state"), "values");
  ASSERT_EQ(mqtt_test::retained(broker_, "site/1/status"), "online");
  const auto finished = sim_test::run_program(
      {MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker_.open_port()), "-q", "1",
       "-t", "site/1/state", "-t", "site/1/status", "--retained-only", "-F", "%t %q", "-C", "2",
       "-W", "5"},
      std::chrono::seconds(10));
  EXPECT_NE(finished.out.find("site/1/state 0\n"), std::string::npos) << finished.out;
  EXPECT_NE(finished.out.find("site/1/status 1\n"), std::string::npos) << finished.out;
  publisher->Stop("stopped");
}

TEST_F(PublisherTest, DeliversTheOutboxInOrderAcrossABrokerOutage) {
  mqtt_test::Consumer consumer(broker_, "site/#", "outage-watch");
  auto publisher = Make();
  publisher->Start("here");
  for (int i = 0; i < 300; ++i) publisher->Queue("site/1/event", numbered);
  // The outage begins once 50 lines have come, so it can strike while the first 300 are still on
  // their way.
  consumer.WaitForLines(50, 10s);
  broker_.Stop();
  // Queued with no broker to take them, these get the numbers 301 to 600 and have to wait in the
  // outbox.
  for (int i = 0; i < 300; ++i) publisher->Queue("site/1/event", numbered);
  std::this_thread::sleep_for(1500ms);
  broker_.Start();
  // Looks at distinct payloads, so a message sent a second time after the broken connection does
  // not upset the comparison.
  EXPECT_EQ(consumer.WaitForDistinct("site/1/event", 600, 60s), sequence(1, 600));
  // The consumer may have a message before the publisher has removed it from the outbox, so the
  // count is given up to 10 s to reach 0.
  for (auto waited = 0ms; publisher->outbox().Count() != 0 && waited < 10s; waited += 20ms)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(publisher->outbox().Count(), 0);
}

TEST_F(PublisherTest, AMessageQueuedBeforeARestartIsDeliveredAfterIt) {
  // With the broker down none of the 40 messages can leave, and the end of the scope closes the
  // publisher with all of them still stored.
  broker_.Stop();
  {
    auto publisher = Make();
    publisher->Start("here");
    for (int i = 0; i < 40; ++i) publisher->Queue("site/1/alarm", numbered);
  }
  broker_.Start();
  mqtt_test::Consumer consumer(broker_, "site/#", "restart-watch");
  // Gives the consumer time to subscribe; messages delivered before that would not reach it.
  std::this_thread::sleep_for(300ms);
  auto restarted = Make();
  restarted->Start("here again");
  restarted->Queue("site/1/alarm", numbered);
  EXPECT_EQ(consumer.WaitForDistinct("site/1/alarm", 41, 20s), sequence(1, 41));
}

TEST_F(PublisherTest, AFullOutboxWarnsHowManyOfTheOldestItDropped) {
  broker_.Stop();
  Publisher publisher(Settings(broker_.open_port()), "site/controller",
                      std::make_unique<Outbox>(dir_.path() + "/small.db", 20));
  ::testing::internal::CaptureStderr();
  // The publisher is never started, so nothing leaves the outbox: the 21st message pushes out 2 of
  // 20 and leaves 19.
  for (int i = 0; i < 21; ++i) publisher.Queue("site/1/event", numbered);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" warning mqtt: the outbox is full: dropped the oldest 2 messages\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(publisher.outbox().Count(), 19);
}

struct Refusal {
  const char* name;
  bool broker_there;
  bool right_password;
  // PORT stands for the broker's port, which is known only at run time and filled in by the test.
  const char* warning;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class BrokerProblem : public PublisherTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BrokerProblem, IsOneClearWarningAndQueueingGoesOn) {
  if (!GetParam().broker_there) broker_.Stop();
  ClientSettings settings = Settings(broker_.port());
  settings.user = mqtt_test::kUser;
  settings.password = GetParam().right_password ? mqtt_test::kPassword : "wrong-password";
  ::testing::internal::CaptureStderr();
  {
    auto publisher = Make(settings);
    publisher->Start("here");
    std::this_thread::sleep_for(2500ms);  // the first attempt and a retry after 1 s
    publisher->Queue("site/1/event", numbered);
    EXPECT_EQ(publisher->outbox().Count(), 1);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::string expected =
      std::string(" warning mqtt: ") + GetParam().warning + "; trying again, polling goes on\n";
  expected.replace(expected.find("PORT"), 4, std::to_string(broker_.port()));
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_EQ(err.find(expected), err.rfind(expected)) << "repeated:\n" << err;
  EXPECT_EQ(err.find(mqtt_test::kPassword), std::string::npos);
  EXPECT_EQ(err.find("wrong-password"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Problems, BrokerProblem,
    ::testing::Values(Refusal{"WrongPassword", true, false,
                              "the broker at mqtt://127.0.0.1:PORT refused the connection: "
                              "Connection Refused: not authorised"},
                      Refusal{
                          "NoBroker", false, true,
                          "cannot reach the broker at mqtt://127.0.0.1:PORT: Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
