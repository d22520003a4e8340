#pragma once
// One connection to the broker, kept up by its own thread: connects,
// reconnects after a loss with a back-off doubling from 1 s to 10 s, and
// reports what it could not do as warnings, once per change. The library is
// used by one thread at a time: the client's own, which lets go of it only
// while it waits for the network, or another that found it let go (TryHold)
// and writes a message to the socket itself, without waking the client's
// thread. Nothing ever waits for the network but the client's thread.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // Called on the client's thread; may publish and subscribe.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnConnected() = 0;
    // Between network rounds while connected: after every Wake, and at
    // least every quarter of the keepalive.
    virtual void OnIdle() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnAcknowledged(int message_id) = 0;
    virtual void OnMessage(const std::string& topic, const std::string& payload) = 0;
  };

  // Throws StartupError for settings the library refuses (TLS files).
  MqttClient(const ClientSettings& settings, Listener& listener);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  void Start();
  // Any thread: the listener's OnIdle comes soon.
  void Wake();
  // Any thread: the library, while connected and while the client's thread
  // waits for the network; an empty lock otherwise. Never waits.
  std::unique_lock<std::mutex> TryHold();
  // From the listener's callbacks, or with TryHold's lock.
  // Hands a message to the library, which writes it at once when the socket
  // takes it; the client's thread writes what is left. Its id, or nothing
  // when it was refused.
  std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                             bool retain);
  bool Subscribe(const std::string& pattern);
  // Publishes a last retained message when connected, disconnects and ends
  // the thread. The listener hears of acknowledgements until then.
  void Stop(const std::string& topic, const std::string& payload);
  bool connected() const { return connected_; }
  // The broker as the log shows it: mqtt://HOST:PORT.
  std::string where() const;

 private:
  static void on_connect(mosquitto*, void* self, int code);
  static void on_disconnect(mosquitto*, void* self, int code);
  static void on_publish(mosquitto*, void* self, int message_id);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  using Held = std::unique_lock<std::mutex>;

  void Run();
  bool Connect(bool first);
  int Step(Held& library, int timeout_milliseconds);
  bool Serve(Held& library);
  void Warn(const std::string& problem);
  bool WaitUnlessStopping(Held& library, int seconds);
  void Finish(Held& library);

  ClientSettings settings_;
  Listener& listener_;
  mosquitto* mosq_ = nullptr;
  std::mutex library_mutex_;  // every call into the library, and the listener's calls
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string last_topic_;
  std::string last_payload_;
  std::atomic<bool> connected_{false};
  bool served_ = false;
  bool disconnected_ = false;
  int last_acknowledged_ = 0;  // connected since the last attempt
  std::string last_problem_;
  std::atomic<int> refusal_{0};
};

}  // namespace controller::mqtt
