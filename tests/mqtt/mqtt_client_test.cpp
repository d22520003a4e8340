// The client against a real mosquitto: another thread may use the library
// only while the client's own thread waits for the network, and then writes
// to the broker itself.
#include "controller/mqtt/mqtt_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/mqtt/broker.h"

namespace {

using controller::mqtt::ClientSettings;
using controller::mqtt::MqttClient;
using namespace std::chrono_literals;

// Holds the client's thread inside OnIdle once asked to.
class HoldingListener : public MqttClient::Listener {
 public:
  void OnConnected() override { connected_.set_value(); }
  void OnIdle() override {
    if (!hold_.exchange(false)) return;
    held_.set_value();
    release_.get_future().wait();
  }
  void OnDisconnected() override {}
  void OnAcknowledged(int) override {}
  void OnMessage(const std::string&, const std::string&) override {}

  std::future<void> Connected() { return connected_.get_future(); }
  std::future<void> HoldNextIdle() {
    hold_ = true;
    return held_.get_future();
  }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> connected_;
  std::atomic<bool> hold_{false};
  std::promise<void> held_;
  std::promise<void> release_;
};

std::unique_lock<std::mutex> hold_within(MqttClient& client, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto library = client.TryHold();
    if (library.owns_lock() || std::chrono::steady_clock::now() > deadline) return library;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(MqttClientHold, IsLentOnlyWhileTheClientsThreadWaitsAndTheBorrowerWritesItself) {
  sim_test::TemporaryDirectory dir;
  mqtt_test::Broker broker(dir.path());
  mqtt_test::Consumer consumer(broker, "site/#", "hold-watch");
  ClientSettings settings;
  settings.address.host = "127.0.0.1";
  settings.address.port = broker.open_port();
  settings.client_id = "kivrel-test-hold";
  HoldingListener listener;
  MqttClient client(settings, listener);
  EXPECT_FALSE(client.TryHold().owns_lock()) << "lent before any connection";

  auto connected = listener.Connected();
  client.Start();
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  {
    auto library = hold_within(client, 5s);
    ASSERT_TRUE(library.owns_lock());
    ASSERT_TRUE(client.Publish("site/1/state", "direct", 0, true));
    // The client's thread cannot touch the library meanwhile: what arrives
    // was written by this thread.
    EXPECT_EQ(mqtt_test::payloads_on(consumer.WaitForLines(1, 5s), "site/1/state"),
              std::vector<std::string>{"direct"});
  }

  auto held = listener.HoldNextIdle();
  client.Wake();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(client.TryHold().owns_lock()) << "lent while the client's thread is in a callback";
  listener.Release();
  EXPECT_TRUE(hold_within(client, 5s).owns_lock());
  client.Stop("", "");
  EXPECT_FALSE(client.TryHold().owns_lock()) << "lent after the client stopped";
}

}  // namespace
