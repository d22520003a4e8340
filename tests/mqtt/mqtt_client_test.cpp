// The client against a real mosquitto: threads publish at the same time
// and every message arrives, and a message the broker kept is told apart
// from one passed on as it came.
#include "controller/mqtt/mqtt_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/mqtt/broker.h"

namespace {

using controller::mqtt::ClientSettings;
using controller::mqtt::MqttClient;
using namespace std::chrono_literals;

// Runs the client against a broker started for each test and records what its callbacks report. A
// test starts the client, waits for the connection, then publishes or subscribes, and polls the
// recorded results up to a time limit. The mutex guards the acknowledged ids and the messages,
// because the test reads them while callbacks may still be adding more.
class RecordingListener : public MqttClient::Listener {
 public:
  // A promise can be set only once, so one listener serves a single connection; a second call
  // would throw.
  void OnConnected() override { connected_.set_value(); }
  void OnDisconnected() override {}
  void OnAcknowledged(int id) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A set, so an id reported twice counts once.
    acknowledged_.insert(id);
  }
  void OnMessage(const std::string& topic, const std::string& payload, bool retained) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(topic + " " + payload + (retained ? " retained" : " live"));
  }

  // May be called once for each listener. The promise keeps its result, so waiting also works if
  // the connection came first.
  std::future<void> Connected() { return connected_.get_future(); }
  std::size_t Acknowledged() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return acknowledged_.size();
  }
  // Returns a copy made under the lock, which the caller can examine while further messages
  // arrive.
  std::vector<std::string> Messages() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::promise<void> connected_;
  std::mutex mutex_;
  std::set<int> acknowledged_;
  std::vector<std::string> messages_;
};

ClientSettings settings_for(const mqtt_test::Broker& broker, const char* id) {
  ClientSettings settings;
  settings.address.host = "127.0.0.1";
  settings.address.port = broker.open_port();
  settings.client_id = id;
  return settings;
}

// The condition is tested before the clock, so it is tried at least once and a result that is
// already there counts even with a zero limit. The wait can overrun the limit by about one sleep.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(MqttClient, PublishesFromManyThreadsAtOnceAndLosesNothing) {
  sim_test::TemporaryDirectory dir;
  mqtt_test::Broker broker(dir.path());
  // Subscribed before anything is published: these messages aren't retained, so a later subscriber
  // would miss them.
  mqtt_test::Consumer consumer(broker, "site/#", "threads-watch");
  RecordingListener listener;
  MqttClient client(settings_for(broker, "kivrel-test-threads"), listener);
  auto connected = listener.Connected();
  client.Start();
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  // Each thread takes its own copy of t, as the loop changes the variable while threads run, and
  // publishes on its own topic.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // A failed assertion here leaves only this thread's function; the counts checked after the
      // join then fall short of 200.
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(client.Publish("site/" + std::to_string(t), std::to_string(i), 1, false));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(within(10s, [&] { return listener.Acknowledged() == kThreads * kEach; }));
  const auto lines = consumer.WaitForLines(kThreads * kEach, 10s);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) expected.push_back(std::to_string(i));
    // Order is compared within one topic, so the way the four threads interleave doesn't matter.
    EXPECT_EQ(mqtt_test::payloads_on(lines, "site/" + std::to_string(t)), expected)
        << "each thread's messages in its order";
  }
  client.Stop("", "");
}

TEST(MqttClient, TellsAKeptMessageFromALiveOne) {
  sim_test::TemporaryDirectory dir;
  mqtt_test::Broker broker(dir.path());
  // Published with -r before the client exists, so the broker can deliver it only as a stored
  // message once the client subscribes.
  const auto kept = sim_test::run_program({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p",
                                           std::to_string(broker.open_port()), "-q", "1", "-r",
                                           "-t", "site/1/command", "-m", "off"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  RecordingListener listener;
  MqttClient client(settings_for(broker, "kivrel-test-kept"), listener);
  auto connected = listener.Connected();
  client.Start();
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(client.Subscribe("site/+/command"));
  // The arrival of the stored message shows that the subscription is in force, so the next one is
  // passed on live and isn't missed.
  ASSERT_TRUE(within(10s, [&] { return listener.Messages().size() == 1; }));
  const auto live = sim_test::run_program({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p",
                                           std::to_string(broker.open_port()), "-q", "1", "-t",
                                           "site/1/command", "-m", "on"});
  ASSERT_EQ(live.status, 0) << live.err;
  EXPECT_TRUE(within(10s, [&] { return listener.Messages().size() == 2; }));
  client.Stop("", "");
  // Comparing the whole list checks the order and the retained marks, and that no further message
  // was recorded.
  EXPECT_EQ(listener.Messages(),
            (std::vector<std::string>{"site/1/command off retained", "site/1/command on live"}));
}

}  // namespace
