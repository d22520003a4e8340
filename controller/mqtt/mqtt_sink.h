#pragma once
// The MQTT output: retained status and state per unit, alarms, analog
// reports and events through the outbox, and, when asked for, commands from
// the broker. Every event returns at once; the publisher's thread talks to
// the broker.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/mqtt/broker_commands.h"
#include "controller/mqtt/publisher.h"
#include "controller/outputs/sink.h"

namespace controller::mqtt {

struct MqttSetup {
  ClientSettings client;
  std::string prefix;
  std::string outbox;
  long long outbox_max = 0;
  bool commands = false;
};

// Checks the options and fills in what was left out: the prefix
// kivrel/<hostname>, the outbox beside the history (HISTORY.mqtt-outbox) or
// mqtt-outbox.db in the working directory, a week of messages for `units`,
// the client id from the prefix, and the password. Throws StartupError.
MqttSetup mqtt_setup(const MqttOptions& options, const std::string& history, std::size_t units);

class MqttSink : public Sink {
 public:
  // Opens the outbox; throws StartupError. `answer` takes the commands from
  // the broker as control requests when setup.commands is set.
  MqttSink(const MqttSetup& setup, BrokerCommands::Answer answer);
  ~MqttSink() override;

  void Start();
  // Announces the controller offline and disconnects.
  void Stop();

  // Only for a state to publish: when the values changed.
  bool WantsDocument(const CycleCompleted& cycle) const override;
  bool WantsSnapshot(const CycleCompleted& cycle) const override;
  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnAlarmChanged(const AlarmChanged& event) override;
  void OnAnalogReported(const AnalogReported& event) override;
  void OnCommunicationChanged(const CommunicationChanged& event) override;
  void OnCommandCompleted(const CommandCompleted& event) override;

 private:
  struct UnitState {
    bool announced = false;  // its status published
    std::string block;       // of the state last published
  };

  bool ValuesChanged(const CycleCompleted& event) const;
  void SetStatus(unsigned device_id, bool online, const LocalTime& time, std::string_view reason);
  void Queue(unsigned device_id, const char* leaf,
             const std::function<std::string(long long)>& payload_of);

  std::string prefix_;
  Publisher publisher_;
  mutable std::mutex mutex_;
  std::map<unsigned, UnitState> units_;
  std::unique_ptr<BrokerCommands> commands_;
  bool stopped_ = false;
};

}  // namespace controller::mqtt
