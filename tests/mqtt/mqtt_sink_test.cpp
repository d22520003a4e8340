// The MQTT output as the poller sees it, against a real mosquitto: state
// only when the values changed, analog reports but not checked values.
#include "controller/mqtt/mqtt_sink.h"

#include <json/value.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <string>

#include "controller/outputs/block_change.h"
#include "tests/mqtt/broker.h"

namespace {

using namespace controller;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;

class MqttSinkTest : public ::testing::Test {
 protected:
  mqtt::MqttSetup Setup() const {
    mqtt::MqttSetup setup;
    setup.client.address.host = "127.0.0.1";
    setup.client.address.port = broker_.open_port();
    setup.client.client_id = "kivrel-sink-test";
    setup.prefix = "site/s";
    setup.outbox = dir_.path() + "/outbox.db";
    setup.outbox_max = 1000;
    return setup;
  }

  sim_test::TemporaryDirectory dir_;
  mqtt_test::Broker broker_{dir_.path()};
};

CycleCompleted cycle(long long number, const pt::ptime& time, const std::string& block) {
  CycleCompleted event;
  event.device_id = 1;
  event.cycle = number;
  event.time = time;
  event.block = block;
  event.snapshot = R"({"\u6e29\u5ea6":21.5})";
  return event;
}

TEST_F(MqttSinkTest, PublishesTheStateOnlyWhenMoreThanTheTimeStampChanged) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  mqtt::MqttSink sink(Setup(), nullptr);
  sink.Start();
  const pt::ptime start(boost::gregorian::date(2026, 3, 1), pt::hours(14));
  std::string first(558, '\x05');
  expect_time_stamp(first, start);
  std::string same_values = first;
  expect_time_stamp(same_values, start + pt::seconds(5));
  std::string changed = same_values;
  changed[100] = '\x06';
  expect_time_stamp(changed, start + pt::seconds(10));
  // A cycle whose device gave no snapshot publishes nothing and is asked again.
  CycleCompleted without_text = cycle(1, start, first);
  without_text.snapshot = {};
  sink.OnCycleCompleted(without_text);
  EXPECT_TRUE(sink.WantsSnapshot(cycle(1, start, first)));
  sink.OnCycleCompleted(cycle(1, start, first));
  ASSERT_EQ(consumer.WaitForDistinct("site/s/1/state", 1, 10s).size(), 1u);
  // The same values under a new time stamp; the analog report after it shows
  // when everything before it went out.
  EXPECT_FALSE(sink.WantsSnapshot(cycle(2, start + pt::seconds(5), same_values)));
  EXPECT_TRUE(sink.WantsSnapshot(cycle(2, start + pt::seconds(5), std::string(557, '\x05'))));
  sink.OnCycleCompleted(cycle(2, start + pt::seconds(5), same_values));
  sink.OnAnalogReported({1, start, "0401001001", "", 21.5, false});
  sink.OnAnalogReported({1, start, "0401001002", "", 50.5, true});
  const auto analog = consumer.WaitForDistinct("site/s/1/analog", 1, 10s);
  EXPECT_TRUE(sink.WantsSnapshot(cycle(3, start + pt::seconds(10), changed)));
  sink.OnCycleCompleted(cycle(3, start + pt::seconds(10), changed));
  const auto states = consumer.WaitForDistinct("site/s/1/state", 2, 10s);
  sink.Stop();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].rfind("{\"cycle\":1,\"snapshot\":{\"\xe6\xb8\xa9\xe5\xba\xa6\":21.5},", 0), 0u)
      << states[0];
  EXPECT_EQ(states[1].rfind("{\"cycle\":3,", 0), 0u) << states[1];
  const auto all = consumer.Lines();
  ASSERT_EQ(mqtt_test::payloads_on(all, "site/s/1/analog").size(), 1u);
  EXPECT_NE(analog.at(0).find("\"alarm_id\":\"0401001002\""), std::string::npos) << analog[0];
  EXPECT_EQ(mqtt_test::payloads_on(all, "site/s/1/status").size(), 1u);
}

// A device that gives its document has its state written from it; the text
// is wanted only from one that gives none.
TEST_F(MqttSinkTest, WritesTheStateFromTheDocumentAndWantsTheTextOnlyWithoutOne) {
  mqtt_test::Consumer consumer(broker_, "site/s/1/state", "sink-watch");
  mqtt::MqttSink sink(Setup(), nullptr);
  sink.Start();
  const pt::ptime start(boost::gregorian::date(2026, 3, 1), pt::hours(14));
  std::string block(558, '\x05');
  expect_time_stamp(block, start);
  Json::Value document(Json::objectValue);
  document["\xe5\xba\xa6"] = 22.5;
  CycleCompleted event = cycle(1, start, block);
  event.snapshot = {};
  EXPECT_TRUE(sink.WantsDocument(event));
  EXPECT_TRUE(sink.WantsSnapshot(event));
  event.document = &document;
  EXPECT_FALSE(sink.WantsSnapshot(event));
  sink.OnCycleCompleted(event);
  const auto states = consumer.WaitForDistinct("site/s/1/state", 1, 10s);
  EXPECT_FALSE(sink.WantsDocument(event));
  sink.Stop();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].rfind("{\"cycle\":1,\"snapshot\":{\"\xe5\xba\xa6\":22.5}", 0), 0u)
      << states[0];
}

}  // namespace
