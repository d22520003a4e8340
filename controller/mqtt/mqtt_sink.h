#pragma once
// The MQTT output: retained status per unit, the snapshot by exception (a
// whole retained state now and then, and after each cycle what changed
// since), alarms, analog reports and events through the outbox, and, when
// asked for, commands from the broker. Every event returns at once; the
// client's thread talks to the broker.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/mqtt/block_members.h"
#include "controller/mqtt/broker_commands.h"
#include "controller/mqtt/publisher.h"
#include "controller/mqtt/snapshot_members.h"
#include "controller/outputs/sink.h"

namespace controller::mqtt {

struct MqttSetup {
  ClientSettings client;
  std::string prefix;
  std::string outbox;
  long long outbox_max = 0;
  bool commands = false;
  // The longest a state waits while only values change.
  std::chrono::seconds state_every{15 * 60};
  bool values = false;  // a retained topic per main value
};

// Checks the options and fills in what was left out: the prefix
// kivrel/<hostname>, the outbox beside the history (HISTORY.mqtt-outbox) or
// mqtt-outbox.db in the working directory, a week of messages for `units`,
// the client id from the prefix, and the password. Throws StartupError.
MqttSetup mqtt_setup(const MqttOptions& options, const std::string& history, std::size_t units);

class MqttSink : public Sink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Opens the outbox; throws StartupError. `answer` takes the commands from
  // the broker as control requests when setup.commands is set.
  MqttSink(const MqttSetup& setup, BrokerCommands::Answer answer,
           Clock clock = std::chrono::steady_clock::now);
  ~MqttSink() override;

  void Start();
  // Announces each unit and then the controller offline, and disconnects.
  void Stop();

  // Only for a cycle whose values changed.
  bool WantsDocument(const CycleCompleted& cycle) const override;
  bool WantsSnapshot(const CycleCompleted& cycle) const override;
  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnAlarmChanged(const AlarmChanged& event) override;
  void OnAnalogReported(const AnalogReported& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  void OnCommandCompleted(const CommandCompleted& event) override;
  // A unit removed is announced offline as at a stop, and forgotten.
  void OnUnitListChanged(const UnitListChanged& event) override;

 private:
  // One thread at a time hears of a unit's events; `announced` and `block`
  // are also read by others, under the lock.
  // A main value's topic and the text retained last on it; none before the
  // first.
  struct ValueTopic {
    std::string topic;
    std::optional<std::string> value;
  };
  struct UnitState {
    bool announced = false;  // its status published
    std::string block;       // of the last cycle taken
    SnapshotMembers members;
    long long base = -1;  // the cycle of the last state; none yet; under the lock
    std::chrono::steady_clock::time_point state_at;                // under the lock
    std::map<std::string, std::string, std::less<>> analog_names;  // by alarm id
    std::vector<ValueTopic> values;  // in the order of the main values
    BlockMembers from_block;         // whether ready: under the lock
  };

  bool ValuesChanged(const CycleCompleted& event) const;
  bool StateDue(const UnitState& unit) const;
  static bool FromBlock(const UnitState& unit, const CycleCompleted& event);
  void Rebase(UnitState& unit, const CycleCompleted& event,
              std::chrono::steady_clock::time_point now);
  void PublishFromBlock(UnitState& unit, const CycleCompleted& event);
  void Publish(UnitState& unit, const CycleCompleted& event, std::string_view snapshot);
  void PublishValues(UnitState& unit, unsigned device_id, std::string_view block);
  void SetStatus(unsigned device_id, bool online, const std::string& time, std::string_view reason);
  void Queue(unsigned device_id, const char* leaf,
             const std::function<std::string(long long)>& payload_of);

  std::string prefix_;
  std::chrono::seconds state_every_;
  bool values_;
  Clock clock_;
  Publisher publisher_;
  mutable std::mutex mutex_;
  std::map<unsigned, UnitState> units_;
  std::unique_ptr<BrokerCommands> commands_;
  bool stopped_ = false;
};

}  // namespace controller::mqtt
