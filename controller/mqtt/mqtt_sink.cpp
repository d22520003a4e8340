#include "controller/mqtt/mqtt_sink.h"

#include <algorithm>
#include <chrono>

#include "controller/local_time.h"
#include "controller/log.h"
#include "controller/mqtt/messages.h"
#include "controller/outputs/block_change.h"

namespace controller::mqtt {

namespace {

std::string now_text() { return local_time_text(std::chrono::system_clock::now()); }

// The broker publishes the will when the controller's connection dies
// without a goodbye: the time is then the broker's to know.
ClientSettings with_will(ClientSettings settings) {
  settings.will_payload = presence_payload(false, "", "the connection to the controller was lost");
  return settings;
}

// The same for every run with the prefix, so that the broker knows the
// controller again.
std::string client_id_of(const std::string& prefix) {
  std::string id = "kivrel-" + prefix;
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

}  // namespace

MqttSetup mqtt_setup(const MqttOptions& options, const std::string& history, std::size_t units) {
  check_mqtt_options(options);
  check_certificate_files(options);
  MqttSetup setup;
  setup.client.address = parse_broker_url(options.url, "--mqtt");
  setup.client.ca_file = options.ca_file;
  setup.client.cert_file = options.cert_file;
  setup.client.key_file = options.key_file;
  setup.client.user = options.user;
  setup.client.password = broker_password(options);
  setup.prefix = options.prefix.empty() ? default_prefix() : options.prefix;
  setup.client.client_id = client_id_of(setup.prefix);
  setup.outbox = !options.outbox.empty() ? options.outbox
                 : history.empty()        ? "mqtt-outbox.db"
                                          : history + ".mqtt-outbox";
  setup.outbox_max = options.outbox_max.value_or(default_outbox_max(units));
  setup.commands = options.commands;
  return setup;
}

MqttSink::MqttSink(const MqttSetup& setup, BrokerCommands::Answer answer)
    : prefix_(setup.prefix),
      publisher_(with_will(setup.client), controller_topic(setup.prefix),
                 std::make_unique<Outbox>(setup.outbox, setup.outbox_max)) {
  if (!setup.commands || !answer) return;
  commands_ = std::make_unique<BrokerCommands>(std::move(answer), [this](unsigned unit, const std::string& payload) {
    publisher_.Send(unit_topic(prefix_, unit, "command/result"), payload);
  });
  publisher_.Subscribe(prefix_ + "/+/command", [this](const std::string& topic, const std::string& payload) {
    if (const auto unit = commanded_unit(prefix_, topic)) commands_->Take(*unit, payload);
  });
}

MqttSink::~MqttSink() { Stop(); }

void MqttSink::Start() { publisher_.Start(presence_payload(true, now_text(), "started")); }

void MqttSink::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The client's thread hands commands over: it ends first.
  publisher_.Stop(presence_payload(false, now_text(), "stopped"));
  commands_.reset();
}

void MqttSink::SetStatus(unsigned device_id, bool online, const LocalTime& time,
                         std::string_view reason) {
  publisher_.Retain(unit_topic(prefix_, device_id, "status"),
                    presence_payload(online, iso_time_text(time), reason));
}

void MqttSink::Queue(unsigned device_id, const char* leaf,
                     const std::function<std::string(long long)>& payload_of) {
  try {
    publisher_.Queue(unit_topic(prefix_, device_id, leaf), payload_of);
  } catch (const std::exception& error) {
    throw OutputError(std::string("cannot write the MQTT outbox: ") + error.what());
  }
}

// Whether the block differs from the last published one in more than its
// time stamp; always for a cycle without a block. Under the lock.
bool MqttSink::ValuesChanged(const CycleCompleted& event) const {
  if (event.block.empty()) return true;
  const auto unit = units_.find(event.device_id);
  return unit == units_.end() || values_differ(unit->second.block, event.block);
}

bool MqttSink::WantsDocument(const CycleCompleted& cycle) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ValuesChanged(cycle);
}

// The text only from a device that gave no document.
bool MqttSink::WantsSnapshot(const CycleCompleted& cycle) const {
  return cycle.document == nullptr && WantsDocument(cycle);
}

// A unit is online from its first completed cycle; the poller tells of
// every change after that.
void MqttSink::OnCycleCompleted(const CycleCompleted& event) {
  bool announce = false;
  bool changed = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    changed = (event.document != nullptr || !event.snapshot.empty()) && ValuesChanged(event);
    UnitState& unit = units_[event.device_id];
    announce = !unit.announced;
    unit.announced = true;
    if (changed) unit.block.assign(event.block);
  }
  if (announce) SetStatus(event.device_id, true, event.time, "polled");
  if (!changed) return;
  std::string state = state_payload(event);
  // QoS 0: a lost state is replaced by the next one, and all are published
  // again after a reconnection.
  if (!state.empty())
    publisher_.Retain(unit_topic(prefix_, event.device_id, "state"), std::move(state), 0);
}

void MqttSink::OnCommunicationChanged(const CommunicationChanged& event) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    units_[event.device_id].announced = true;
  }
  SetStatus(event.device_id, event.online, event.time, event.reason);
  Queue(event.device_id, "event", [&](long long seq) { return communication_payload(event, seq); });
}

void MqttSink::OnAlarmChanged(const AlarmChanged& event) {
  Queue(event.device_id, "alarm", [&](long long seq) { return alarm_payload(event, seq); });
}

void MqttSink::OnAnalogReported(const AnalogReported& event) {
  if (!event.report) return;
  Queue(event.device_id, "analog", [&](long long seq) { return analog_payload(event, seq); });
}

void MqttSink::OnCommandCompleted(const CommandCompleted& event) {
  Queue(event.device_id, "event", [&](long long seq) { return command_event_payload(event, seq); });
}

}  // namespace controller::mqtt
