// The MQTT output as the poller sees it, against a real mosquitto: the
// snapshot by exception (a whole state, then what changed since it), on an
// injected clock; analog reports named; each unit offline at a stop, and a
// unit removed by a reload at once.
#include "controller/mqtt/mqtt_sink.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "controller/control/main_values.h"
#include "controller/mqtt/messages.h"
#include "controller/outputs/block_change.h"
#include "controller/outputs/block_snapshot.h"
#include "kivrel/link/register_map.h"
#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/snapshot.h"
#include "tests/mqtt/broker.h"
#include "tests/snapshot/golden.h"

namespace {

using mqtt_test::json_of;

using namespace controller;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;

const pt::ptime kStart(boost::gregorian::date(2026, 3, 1), pt::hours(14));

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
    setup.state_every = 15min;
    return setup;
  }

  // A sink on the test's clock, connected: what it publishes from now on
  // reaches the consumer.
  std::unique_ptr<mqtt::MqttSink> Connected(mqtt_test::Consumer& consumer, bool values = false) {
    mqtt::MqttSetup setup = Setup();
    setup.values = values;
    auto sink = std::make_unique<mqtt::MqttSink>(setup, nullptr, [this] { return now_; });
    sink->Start();
    EXPECT_EQ(consumer.WaitForDistinct("site/s/controller", 1, 10s).size(), 1u);
    return sink;
  }

  // Cycle `number`, as many seconds after the start, its block holding the
  // document's text, so that it differs whenever the document does; the
  // document only where the sink wants it, as the poller gives it.
  void Cycle(mqtt::MqttSink& sink, long long number, const std::string& document_text,
             bool changed = true) {
    std::string block(558, '\x05');
    expect_time_stamp(block, kStart + pt::seconds(number));
    for (std::size_t i = 0; i < document_text.size() && i < 400; ++i) block[i] = document_text[i];
    CycleCompleted event;
    event.device_id = 1;
    event.cycle = number;
    event.time = kStart + pt::seconds(number);
    event.block = block;
    const Json::Value document = json_of(document_text);
    EXPECT_EQ(sink.WantsDocument(event), changed);
    if (changed) event.document = &document;
    sink.OnCycleCompleted(event);
  }

  sim_test::TemporaryDirectory dir_;
  mqtt_test::Broker broker_{dir_.path()};
  std::chrono::steady_clock::time_point now_{};
};

// Each step: the cycle's document, the clock's advance before it, and what
// follows on the state and changes topics ("" for nothing).
struct Step {
  const char* what;
  const char* document;
  std::chrono::minutes advance;
  const char* state;    // the snapshot member of a state
  const char* changes;  // the "changes" member, with the "base" it names
};

const Step kSteps[] = {
    {"the first cycle: a whole state", R"({"a":1,"b":"x","AlertArray":{"f":false,"g":false}})",
     0min, R"({"AlertArray":{"f":false,"g":false},"a":1,"b":"x"})", ""},
    {"a value: what changed", R"({"a":2,"b":"x","AlertArray":{"f":false,"g":false}})", 1min, "",
     R"(1 {"a":2})"},
    {"an alarm: the alarm member alone, with all changed since the state",
     R"({"a":2,"b":"x","AlertArray":{"f":true,"g":false}})", 1min, "",
     R"(1 {"AlertArray":{"f":true},"a":2})"},
    {"back to the state's value: still named",
     R"({"a":1,"b":"x","AlertArray":{"f":true,"g":false}})", 1min, "",
     R"(1 {"AlertArray":{"f":true},"a":1})"},
    {"a member appears: a whole state",
     R"({"a":1,"b":"x","c":3.5,"AlertArray":{"f":true,"g":false}})", 1min,
     R"({"AlertArray":{"f":true,"g":false},"a":1,"b":"x","c":3.5})", ""},
    {"an alarm member appears: a whole state",
     R"({"a":1,"b":"x","c":3.5,"AlertArray":{"f":true,"g":false,"h":true}})", 1min,
     R"({"AlertArray":{"f":true,"g":false,"h":true},"a":1,"b":"x","c":3.5})", ""},
    {"a value within the period: what changed",
     R"({"a":1,"b":"y","c":3.5,"AlertArray":{"f":true,"g":false,"h":true}})", 14min, "",
     R"(6 {"b":"y"})"},
    {"a value once the period passed: a whole state",
     R"({"a":1,"b":"z","c":3.5,"AlertArray":{"f":true,"g":false,"h":true}})", 1min,
     R"({"AlertArray":{"f":true,"g":false,"h":true},"a":1,"b":"z","c":3.5})", ""},
    {"and within the next period: what changed",
     R"({"a":5,"b":"z","c":3.5,"AlertArray":{"f":true,"g":false,"h":true}})", 1min, "",
     R"(8 {"a":5})"},
};

TEST_F(MqttSinkTest, PublishesAWholeStateNowAndThenAndBetweenWhatChangedSinceIt) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  auto sink = Connected(consumer);
  std::vector<std::string> expected;
  std::size_t count = 2;  // the first state, after the changes left by an earlier run are cleared
  expected.push_back("site/s/1/changes ");
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    now_ += step.advance;
    const long long number = static_cast<long long>(i) + 1;
    Cycle(*sink, number, step.document);
    std::string line;
    if (*step.state) {
      line = "site/s/1/state {\"cycle\":" + std::to_string(number) + ",\"snapshot\":" + step.state;
    } else {
      const std::string changes = step.changes;
      const auto space = changes.find(' ');
      line = "site/s/1/changes {\"base\":" + changes.substr(0, space) +
             ",\"changes\":" + changes.substr(space + 1) + ",\"cycle\":" + std::to_string(number);
    }
    expected.push_back(line);
    // The same block again publishes nothing.
    Cycle(*sink, number, step.document, false);
    ++count;
  }
  std::vector<std::string> lines;
  for (const auto& line : consumer.WaitForLines(count + 1, 10s))
    if (line.find("/state ") != std::string::npos || line.find("/changes ") != std::string::npos)
      lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "cleared" : kSteps[i - 1].what);
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    if (i != 0) {
      EXPECT_NE(lines[i].find(",\"time\":\"2026-03-01T14:00:"), std::string::npos) << lines[i];
    }
  }
  sink->Stop();
}

// A device that gives only its text has its state written from it, on one
// line; the text is wanted only from one that gives no document.
TEST_F(MqttSinkTest, WritesTheStateFromTheTextOnOneLineAndWantsTheTextOnlyWithoutADocument) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  auto sink = Connected(consumer);
  std::string block(558, '\x05');
  expect_time_stamp(block, kStart);
  CycleCompleted event;
  event.device_id = 1;
  event.cycle = 1;
  event.time = kStart;
  event.block = block;
  EXPECT_TRUE(sink->WantsSnapshot(event));
  Json::Value document(Json::objectValue);
  event.document = &document;
  EXPECT_FALSE(sink->WantsSnapshot(event));
  event.document = nullptr;
  event.snapshot = "{\"\\u6e29\\u5ea6\":21.5}\n";
  sink->OnCycleCompleted(event);
  const auto states = consumer.WaitForDistinct("site/s/1/state", 1, 10s);
  EXPECT_FALSE(sink->WantsDocument(event));
  sink->Stop();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(
      states[0].rfind("{\"cycle\":1,\"snapshot\":{\"\xe6\xb8\xa9\xe5\xba\xa6\":21.5},\"time\":", 0),
      0u)
      << states[0];
}

TEST_F(MqttSinkTest, NamesAnAnalogReportAsTheCheckedValuesOfItsPointDo) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  auto sink = Connected(consumer);
  sink->OnAnalogReported({1, kStart, "0401001001", "return air", 21.5, false});
  sink->OnAnalogReported({1, kStart, "0401001001", "", 23.5, true});
  sink->OnAnalogReported({1, kStart, "0401001002", "", 50.5, true});
  const auto analog = consumer.WaitForDistinct("site/s/1/analog", 2, 10s);
  sink->Stop();
  ASSERT_EQ(analog.size(), 2u) << "a checked value is no report";
  EXPECT_EQ(json_of(analog[0])["name"], "return air") << analog[0];
  EXPECT_EQ(json_of(analog[1])["name"], "") << "a point never checked has no name: " << analog[1];
}

TEST_F(MqttSinkTest, AStopLeavesEachUnitOfflineBeforeTheController) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  auto sink = Connected(consumer);
  Cycle(*sink, 1, R"({"a":1})");
  ASSERT_EQ(consumer.WaitForDistinct("site/s/1/state", 1, 10s).size(), 1u);
  sink->Stop();
  const Json::Value status = json_of(mqtt_test::retained(broker_, "site/s/1/status"));
  EXPECT_EQ(status["state"], "offline");
  EXPECT_EQ(status["reason"], "controller stopped");
  const auto lines = consumer.WaitForLines(6, 5s);
  std::vector<std::string> order;
  for (const auto& line : lines)
    if (line.find("offline") != std::string::npos) order.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(order, (std::vector<std::string>{"site/s/1/status", "site/s/controller"}));
}

// A reload that removed the unit: offline then, as at a stop, and the stop
// after it leaves that said.
TEST_F(MqttSinkTest, AUnitRemovedIsOfflineAsAtAStopAndLeftSo) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  auto sink = Connected(consumer);
  Cycle(*sink, 1, R"({"a":1})");
  ASSERT_EQ(consumer.WaitForDistinct("site/s/1/state", 1, 10s).size(), 1u);
  UnitListChanged removed;
  removed.device_id = 1;
  removed.time = kStart + pt::seconds(2);
  sink->OnUnitListChanged(removed);
  sink->Stop();
  const Json::Value status = json_of(mqtt_test::retained(broker_, "site/s/1/status"));
  EXPECT_EQ(status["state"], "offline");
  EXPECT_EQ(status["reason"], "removed from the units file");
}

// The topic of each main value, in the order of the table.
const char* const kValueTopics[] = {
    "on-off",
    "operating-mode",
    "return-air-temperature",
    "return-air-humidity",
    "supply-air-temperature",
    "supply-air-humidity",
    "supply-air-temperature-set-point",
    "humidity-set-point",
    "return-air-temperature-set-point",
    "compressor-1",
    "compressor-1-control",
    "compressor-2",
    "compressor-2-control",
};

// Each main value on a retained topic of its own, as the table shows it for
// the device's snapshot of the block, its label and unit on its meta topic;
// a later block publishes again only the value that changed.
TEST_F(MqttSinkTest, RetainsEachMainValueOnATopicOfItsOwnAndAgainOnlyWhenItChanges) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  auto sink = Connected(consumer, true);
  std::string block = test_golden::block_bytes("plausible");
  ASSERT_EQ(block.size(), 558u);
  CycleCompleted event;
  event.device_id = 1;
  event.cycle = 1;
  event.time = kStart;
  event.block = block;
  sink->OnCycleCompleted(event);

  const auto point = kivrel::link::reg(8005);  // the return-air temperature
  std::string changed = block;
  changed[point.offset] = static_cast<char>(changed[point.offset] + 7);
  const auto before =
      main_values(json_of(test_golden::compact_text(test_golden::file_text("plausible"))));
  const auto after = main_values(snapshot_of_block(changed));
  ASSERT_NE(before[2].value, after[2].value);
  event.cycle = 2;
  event.time = kStart + pt::seconds(1);
  event.block = changed;
  sink->OnCycleCompleted(event);
  sink->Stop();

  ASSERT_EQ(before.size(), std::size(kValueTopics));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string topic = std::string("site/s/1/value/") + kValueTopics[i];
    expected.push_back(topic + "/meta " +
                       mqtt::value_meta_payload(before[i].label, before[i].unit));
    expected.push_back(topic + " " + before[i].value);
  }
  expected.push_back(std::string("site/s/1/value/") + kValueTopics[2] + " " + after[2].value);
  EXPECT_EQ(expected[4],
            "site/s/1/value/return-air-temperature/meta "
            "{\"label\":\"Return-air temperature\",\"unit\":\"°C\"}");
  consumer.WaitForDistinct("site/s/controller", 2, 10s);
  std::vector<std::string> values;
  for (const auto& line : consumer.Lines())
    if (line.rfind("site/s/1/value/", 0) == 0) values.push_back(line);
  EXPECT_EQ(values, expected);
}

// Each cycle of a unit whose snapshot is its block's: how its block differs
// from the one before, the clock's advance, and whether the sink wants the
// snapshot.
struct BlockStep {
  const char* what;
  void (*change)(std::string& block);
  std::chrono::minutes advance;
  bool wanted;
};

// The byte of a point's stored value, or a register word's low byte.
char& stored(std::string& block, kivrel::link::Point point) { return block[point.offset]; }

const kivrel::snapshot::Row& first_alarm_row() {
  const kivrel::snapshot::Row* found = nullptr;
  kivrel::snapshot::for_each_row([&](const kivrel::snapshot::Row& row) {
    if (found == nullptr && kivrel::snapshot::is_alarm_row(row)) found = &row;
  });
  return *found;
}

const BlockStep kBlockSteps[] = {
    {"the first cycle: a state from the snapshot", [](std::string&) {}, 0min, true},
    {"a temperature: read from the block",
     [](std::string& b) { stored(b, kivrel::link::reg(8005)) += 7; }, 1min, false},
    {"an alarm: its member and its flag, with the temperature since the state",
     [](std::string& b) { stored(b, first_alarm_row().source) ^= 1; }, 1min, false},
    {"the temperature back: still named",
     [](std::string& b) { stored(b, kivrel::link::reg(8005)) -= 7; }, 1min, false},
    {"once the period passed: a state from the snapshot",
     [](std::string& b) { stored(b, kivrel::link::reg(8006)) += 3; }, 13min, true},
    {"and after it: read from the block again",
     [](std::string& b) { stored(b, kivrel::link::reg(8006)) += 3; }, 1min, false},
};

// The snapshot a consumer holds after the message: a state's own, or a
// state's with the changes of that base applied.
Json::Value rebuilt(const Json::Value& message, Json::Value& state) {
  if (message.isMember("snapshot")) return state = message["snapshot"];
  Json::Value snapshot = state;
  const Json::Value& changes = message["changes"];
  for (const auto& key : changes.getMemberNames()) {
    if (!changes[key].isObject()) {
      snapshot[key] = changes[key];
      continue;
    }
    for (const auto& inner : changes[key].getMemberNames())
      snapshot[key][inner] = changes[key][inner];
  }
  return snapshot;
}

TEST_F(MqttSinkTest, ReadsTheChangesFromTheBlocksOnceAStateIsTheBlocksSnapshot) {
  mqtt_test::Consumer consumer(broker_, "site/s/#", "sink-watch");
  auto sink = Connected(consumer);
  std::string block = test_golden::block_bytes("plausible");
  std::vector<Json::Value> expected;
  for (std::size_t i = 0; i < std::size(kBlockSteps); ++i) {
    const BlockStep& step = kBlockSteps[i];
    SCOPED_TRACE(step.what);
    now_ += step.advance;
    step.change(block);
    const auto time = kStart + pt::seconds(static_cast<long>(i) + 1);
    expect_time_stamp(block, time);
    CycleCompleted event;
    event.device_id = 1;
    event.cycle = static_cast<long long>(i) + 1;
    event.time = time;
    event.block = block;
    const Json::Value document = snapshot_of_block(block);
    EXPECT_EQ(sink->WantsDocument(event), step.wanted);
    if (step.wanted) event.document = &document;
    sink->OnCycleCompleted(event);
    expected.push_back(document);
  }
  sink->Stop();
  consumer.WaitForDistinct("site/s/controller", 2, 10s);
  std::vector<Json::Value> messages;
  for (const auto& line : consumer.Lines()) {
    if (line.rfind("site/s/1/state ", 0) == 0 || line.rfind("site/s/1/changes {", 0) == 0)
      messages.push_back(json_of(line.substr(line.find(' ') + 1)));
  }
  ASSERT_EQ(messages.size(), expected.size());
  Json::Value state;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(kBlockSteps[i].what);
    EXPECT_EQ(messages[i].isMember("snapshot"), kBlockSteps[i].wanted);
    EXPECT_EQ(messages[i]["cycle"].asInt64(), static_cast<long long>(i) + 1);
    const Json::Value snapshot = rebuilt(messages[i], state);
    EXPECT_EQ(snapshot.size(), expected[i].size());
    for (const auto& key : expected[i].getMemberNames())
      EXPECT_EQ(snapshot[key], expected[i][key]) << key;
  }
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[3]["base"].asInt64(), 1);
  EXPECT_TRUE(messages[3]["changes"].isMember(catalogue_row(kivrel::link::reg(8005)).key))
      << "back to the state's value, changed since";
  EXPECT_TRUE(messages[3]["changes"].isMember(first_alarm_row().key)) << "changed since the state";
  EXPECT_EQ(messages[3]["changes"][kivrel::snapshot::kAlertArrayKey].size(), 1u);
  EXPECT_EQ(messages[5]["base"].asInt64(), 5);
  EXPECT_EQ(messages[5]["changes"].size(), 2u) << "the humidity and the time";
}

}  // namespace
