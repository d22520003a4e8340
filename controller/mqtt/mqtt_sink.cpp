#include "controller/mqtt/mqtt_sink.h"

#include <json/value.h>

#include <algorithm>
#include <cstring>

#include "controller/control/main_values.h"
#include "controller/local_time.h"
#include "controller/log.h"
#include "controller/mqtt/messages.h"
#include "controller/outputs/block_change.h"

namespace controller::mqtt {

namespace {

constexpr const char* kStoppedReason = "controller stopped";
constexpr const char* kRemovedReason = "removed from the units file";

std::string now_text() { return local_time_text(std::chrono::system_clock::now()); }

// The broker publishes the will when the controller's connection dies
// without a goodbye: the time is then the broker's to know, and the will
// says since when the controller was there.
ClientSettings with_will(ClientSettings settings) {
  settings.will_payload = will_payload(now_text());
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
                 : history.empty()       ? "mqtt-outbox.db"
                                         : history + ".mqtt-outbox";
  setup.outbox_max = options.outbox_max.value_or(default_outbox_max(units));
  setup.commands = options.commands;
  setup.values = options.values;
  if (options.state_every_minutes)
    setup.state_every = std::chrono::minutes(*options.state_every_minutes);
  return setup;
}

MqttSink::MqttSink(const MqttSetup& setup, BrokerCommands::Answer answer, Clock clock)
    : prefix_(setup.prefix),
      state_every_(setup.state_every),
      values_(setup.values),
      clock_(std::move(clock)),
      publisher_(with_will(setup.client), controller_topic(setup.prefix),
                 std::make_unique<Outbox>(setup.outbox, setup.outbox_max)) {
  if (!setup.commands || !answer) return;
  commands_ = std::make_unique<BrokerCommands>(
      std::move(answer), [this](unsigned unit, const std::string& payload) {
        publisher_.Send(unit_topic(prefix_, unit, "command/result"), payload);
      });
  publisher_.Subscribe(prefix_ + "/+/command",
                       [this](const std::string& topic, const std::string& payload, bool retained) {
                         if (const auto unit = commanded_unit(prefix_, topic))
                           commands_->Take(*unit, payload, retained);
                       });
}

MqttSink::~MqttSink() { Stop(); }

void MqttSink::Start() { publisher_.Start(presence_payload(true, now_text(), "started")); }

// Each unit's status goes before the controller's: a consumer that reads
// them together never sees a unit online under a controller gone.
void MqttSink::Stop() {
  if (stopped_) return;
  stopped_ = true;
  const std::string time = now_text();
  std::vector<unsigned> announced;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [device_id, unit] : units_)
      if (unit.announced) announced.push_back(device_id);
  }
  for (const unsigned device_id : announced) SetStatus(device_id, false, time, kStoppedReason);
  // The client's thread hands commands over: it ends first.
  publisher_.Stop(presence_payload(false, time, "stopped"));
  commands_.reset();
}

void MqttSink::SetStatus(unsigned device_id, bool online, const std::string& time,
                         std::string_view reason) {
  publisher_.Retain(unit_topic(prefix_, device_id, "status"),
                    presence_payload(online, time, reason));
}

void MqttSink::Queue(unsigned device_id, const char* leaf,
                     const std::function<std::string(long long)>& payload_of) {
  try {
    publisher_.Queue(unit_topic(prefix_, device_id, leaf), payload_of);
  } catch (const std::exception& error) {
    throw OutputError(std::string("cannot write the MQTT outbox: ") + error.what());
  }
}

// Whether the block differs from the last one taken in more than its time
// stamp; always for a cycle without a block. Under the lock.
bool MqttSink::ValuesChanged(const CycleCompleted& event) const {
  if (event.block.empty()) return true;
  const auto unit = units_.find(event.device_id);
  return unit == units_.end() || values_differ(unit->second.block, event.block);
}

bool MqttSink::StateDue(const UnitState& unit) const {
  return unit.base < 0 || clock_() - unit.state_at >= state_every_;
}

// Whether the unit's changes are read from the cycle's block. Under the lock.
bool MqttSink::FromBlock(const UnitState& unit, const CycleCompleted& event) {
  return unit.from_block.ready() && event.block.size() == sizeof(Kivrel_Data_t);
}

// The snapshot for a cycle whose values changed, when a state is due or the
// changes cannot be read from the block.
bool MqttSink::WantsDocument(const CycleCompleted& cycle) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!ValuesChanged(cycle)) return false;
  const auto unit = units_.find(cycle.device_id);
  return unit == units_.end() || !FromBlock(unit->second, cycle) || StateDue(unit->second);
}

// The text only from a device that gave no document.
bool MqttSink::WantsSnapshot(const CycleCompleted& cycle) const {
  return cycle.document == nullptr && WantsDocument(cycle);
}

// A unit is online from its first completed cycle; the poller tells of
// every change after that.
void MqttSink::OnCycleCompleted(const CycleCompleted& event) {
  UnitState* unit = nullptr;
  bool announce = false;
  bool values_changed = false;
  bool changed = false;
  bool from_block = false;
  const bool given = event.document != nullptr || !event.snapshot.empty();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    values_changed = ValuesChanged(event);
    unit = &units_[event.device_id];
    from_block = FromBlock(*unit, event) && !(given && StateDue(*unit));
    changed = (given || from_block) && values_changed;
    announce = !unit->announced;
    unit->announced = true;
    if (changed) unit->block.assign(event.block);
  }
  if (announce) SetStatus(event.device_id, true, iso_time_text(event.time), "polled");
  if (values_ && values_changed) PublishValues(*unit, event.device_id, event.block);
  if (!changed) return;
  if (from_block) {
    PublishFromBlock(*unit, event);
    return;
  }
  if (event.document == nullptr) {
    Publish(*unit, event, event.snapshot);
    return;
  }
  if (!event.document->isObject()) return;
  std::string text;
  append_value_text(*event.document, text);
  Publish(*unit, event, text);
}

// The whole state with the unit's first cycle of the run, when the set of
// members changed, when the last is older than the period, and whenever the
// changes since the last were read from blocks (the text held is then that
// of the state); else the members that changed since it. Both retained at
// QoS 0: a lost message is made good by the next, each whole for the cycle
// it names, and the library publishes both again after a reconnection.
void MqttSink::Publish(UnitState& unit, const CycleCompleted& event, std::string_view snapshot) {
  const auto update = unit.members.Take(snapshot);
  const bool after_blocks = unit.from_block.ready();
  if (update == SnapshotMembers::Update::Same && !after_blocks) return;
  const auto now = clock_();
  const std::string state_topic = unit_topic(prefix_, event.device_id, "state");
  const std::string changes_topic = unit_topic(prefix_, event.device_id, "changes");
  const bool first = unit.base < 0;
  if (first || after_blocks || update == SnapshotMembers::Update::Members ||
      now - unit.state_at >= state_every_) {
    std::string state = state_payload(event);
    if (state.empty()) return;
    // An earlier run's changes name a cycle of that run as their base.
    if (first) publisher_.Retain(changes_topic, "", 0);
    publisher_.Retain(state_topic, std::move(state), 0);
    Rebase(unit, event, now);
    return;
  }
  publisher_.Retain(changes_topic,
                    unit.members.ChangesPayload(unit.base, event.cycle, iso_time_text(event.time)),
                    0);
}

// After a state: nothing changed since, and the changes that follow are
// read from the blocks when its snapshot is the block's, member by member.
void MqttSink::Rebase(UnitState& unit, const CycleCompleted& event,
                      std::chrono::steady_clock::time_point now) {
  unit.members.Rebase();
  const bool whole = event.block.size() == sizeof(Kivrel_Data_t);
  Kivrel_Data_t data{};
  if (whole) std::memcpy(&data, event.block.data(), sizeof data);
  const bool first = unit.base < 0;
  bool was = false, is = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    was = unit.from_block.ready();
    if (whole)
      unit.from_block.Rebase(unit.members, data);
    else
      unit.from_block = BlockMembers();
    is = unit.from_block.ready();
    unit.base = event.cycle;
    unit.state_at = now;
  }
  if (first || is != was)
    log::debug("mqtt: unit " + std::to_string(event.device_id) + "'s changes are read from " +
               (is ? "its data blocks" : "its snapshot's text"));
}

void MqttSink::PublishFromBlock(UnitState& unit, const CycleCompleted& event) {
  Kivrel_Data_t data;
  std::memcpy(&data, event.block.data(), sizeof data);
  if (!unit.from_block.Take(data)) return;
  publisher_.Retain(
      unit_topic(prefix_, event.device_id, "changes"),
      unit.from_block.ChangesPayload(unit.base, event.cycle, iso_time_text(event.time)), 0);
}

// Each main value whose text is not the one retained last, read from the
// block, and with the first its meta topic. Retained at QoS 0, as the state:
// after a reconnection the library publishes the latest again.
void MqttSink::PublishValues(UnitState& unit, unsigned device_id, std::string_view block) {
  if (block.size() != sizeof(Kivrel_Data_t)) return;
  Kivrel_Data_t data;
  std::memcpy(&data, block.data(), sizeof data);
  const std::vector<MainValue> values = main_values(data);
  unit.values.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const MainValue& value = values[i];
    ValueTopic& topic = unit.values[i];
    if (topic.topic.empty()) {
      topic.topic = unit_topic(prefix_, device_id, "value") + "/" + value_slug(value.label);
      publisher_.Retain(topic.topic + "/meta", value_meta_payload(value.label, value.unit), 0);
    }
    if (topic.value == value.value) continue;
    publisher_.Retain(topic.topic, value.value, 0);
    topic.value = value.value;
  }
}

void MqttSink::OnCommunicationChanged(const CommunicationChanged& event) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    units_[event.device_id].announced = true;
  }
  SetStatus(event.device_id, event.online, iso_time_text(event.time), event.reason);
  Queue(event.device_id, "event", [&](long long seq) { return communication_payload(event, seq); });
}

void MqttSink::OnUnitListChanged(const UnitListChanged& event) {
  if (event.added) return;
  bool announced = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto unit = units_.find(event.device_id);
    if (unit == units_.end()) return;
    announced = unit->second.announced;
    units_.erase(unit);
  }
  if (announced) SetStatus(event.device_id, false, iso_time_text(event.time), kRemovedReason);
}

void MqttSink::OnAlarmChanged(const AlarmChanged& event) {
  Queue(event.device_id, "alarm", [&](long long seq) { return alarm_payload(event, seq); });
}

// A report comes without its name; the checked values of the same alarm
// points name them, as the alarms do.
void MqttSink::OnAnalogReported(const AnalogReported& event) {
  UnitState* unit = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    unit = &units_[event.device_id];
  }
  auto& names = unit->analog_names;
  if (!event.report) {
    if (event.name.empty()) return;
    const auto known = names.find(event.alarm_id);
    if (known == names.end())
      names.emplace(std::string(event.alarm_id), std::string(event.name));
    else if (known->second != event.name)
      known->second.assign(event.name);
    return;
  }
  AnalogReported named = event;
  if (named.name.empty()) {
    const auto known = names.find(event.alarm_id);
    if (known != names.end()) named.name = known->second;
  }
  Queue(event.device_id, "analog", [&](long long seq) { return analog_payload(named, seq); });
}

void MqttSink::OnCommandCompleted(const CommandCompleted& event) {
  Queue(event.device_id, "event", [&](long long seq) { return command_event_payload(event, seq); });
}

}  // namespace controller::mqtt
