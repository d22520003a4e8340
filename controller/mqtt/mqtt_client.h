#pragma once
// One connection to the broker, kept up by the library's own network thread:
// it connects, reconnects after a loss with a back-off from 1 s to 10 s, and
// calls the listener back on that thread. Any thread may publish; nothing
// but the library's thread waits for the network. What the client could not
// do is a warning, once per change.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "controller/mqtt/broker_options.h"

struct mosquitto;
struct mosquitto_message;

namespace controller::mqtt {

struct ClientSettings {
  BrokerAddress address;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string user;
  std::optional<std::string> password;
  std::string client_id;
  std::string will_topic;  // retained, QoS 1
  std::string will_payload;
  int keepalive_seconds = 30;
};

class MqttClient {
 public:
  // Called on the library's thread, one call at a time; may publish and
  // subscribe.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnAcknowledged(int message_id) = 0;
    // `retained`: the broker kept the message and hands it to every new
    // subscriber, rather than passing it on as it came.
    virtual void OnMessage(const std::string& topic, const std::string& payload, bool retained) = 0;
  };

  // Throws StartupError for settings the library refuses (TLS files).
  MqttClient(const ClientSettings& settings, Listener& listener);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  void Start();
  // Any thread. Hands a message to the library, whose thread writes it; its
  // id, or nothing when it was refused.
  std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                             bool retain);
  bool Subscribe(const std::string& pattern);
  // Publishes a last retained message when connected, disconnects and ends
  // the library's thread. The listener hears of acknowledgements until then.
  void Stop(const std::string& topic, const std::string& payload);
  bool connected() const { return connected_; }
  // The broker as the log shows it: mqtt://HOST:PORT.
  std::string where() const;

 private:
  static void on_connect(mosquitto*, void* self, int code);
  static void on_disconnect(mosquitto*, void* self, int code);
  static void on_publish(mosquitto*, void* self, int message_id);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  void Warn(const std::string& problem);
  template <class Done>
  bool WaitUntil(Done done);
  void Finish(const std::string& topic, const std::string& payload);

  ClientSettings settings_;
  Listener& listener_;
  mosquitto* mosq_ = nullptr;
  bool started_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<int> refusal_{0};

  std::mutex mutex_;  // guards the three below, and the warnings
  std::condition_variable changed_;
  bool disconnected_ = false;
  int last_acknowledged_ = 0;
  std::string last_problem_;
};

}  // namespace controller::mqtt
