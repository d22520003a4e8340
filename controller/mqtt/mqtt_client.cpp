#include "controller/mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "controller/log.h"
#include "controller/startup_error.h"

namespace controller::mqtt {

namespace {

// The back-off grows by steps rather than exponentially, from the first value up to the longest.
constexpr unsigned kFirstBackoffSeconds = 1;
constexpr unsigned kLongestBackoffSeconds = 10;
// Limits each wait in Finish by itself. A stop can go through three of them, so a silent broker
// holds it up for about six seconds.
constexpr auto kLastMessageWait = std::chrono::seconds(2);

void library_once() {
  // A local static is initialised once even when several threads make clients at the same time.
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

const char* null_if_empty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The error number counts only for MOSQ_ERR_ERRNO; callers save it before other calls can
// overwrite it.
std::string reason_of(int code, int error_number) {
  if (code == MOSQ_ERR_ERRNO) return std::strerror(error_number);
  if (code == MOSQ_ERR_CONN_LOST) return "the connection was closed";
  return mosquitto_strerror(code);
}

std::string refusal_of(int code) {
  std::string text = mosquitto_connack_string(code);
  // Warn goes on with a semicolon after this text, so a closing full stop is dropped.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

MqttClient::MqttClient(const ClientSettings& settings, Listener& listener)
    : settings_(settings), listener_(listener) {
  library_once();
  mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) throw StartupError("--mqtt: cannot make an MQTT client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_reconnect_delay_set(mosq_, kFirstBackoffSeconds, kLongestBackoffSeconds, false);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_callback_set(mosq_, on_message);
  if (!settings_.user.empty() &&
      mosquitto_username_pw_set(mosq_, settings_.user.c_str(),
                                settings_.password ? settings_.password->c_str() : nullptr) !=
          MOSQ_ERR_SUCCESS)
    throw StartupError("--mqtt-user: the MQTT library refused the user name");
  if (settings_.address.tls &&
      mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr,
                        null_if_empty(settings_.cert_file), null_if_empty(settings_.key_file),
                        nullptr) != MOSQ_ERR_SUCCESS)
    throw StartupError("--mqtt-ca: cannot read the certificate files " + settings_.ca_file +
                       (settings_.cert_file.empty() ? "" : ", " + settings_.cert_file) +
                       (settings_.key_file.empty() ? "" : ", " + settings_.key_file));
  if (!settings_.will_topic.empty() &&
      mosquitto_will_set(mosq_, settings_.will_topic.c_str(),
                         static_cast<int>(settings_.will_payload.size()),
                         settings_.will_payload.data(), 1, true) != MOSQ_ERR_SUCCESS)
    throw StartupError("--mqtt-prefix: the MQTT library refused the topic " + settings_.will_topic);
}

MqttClient::~MqttClient() {
  // The thread must be gone before the handle and this object are destroyed. After an earlier Stop
  // this does nothing; otherwise the empty topic means a disconnect without a last message.
  Stop("", "");
  mosquitto_destroy(mosq_);
}

std::string MqttClient::where() const {
  const bool v6 = settings_.address.host.find(':') != std::string::npos;
  return std::string(settings_.address.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") +
         settings_.address.host + (v6 ? "]" : "") + ":" + std::to_string(settings_.address.port);
}

// A first attempt that fails at once is warned of here; the library's
// thread tries again by itself. The thread starts first: started after a
// first attempt that failed, it waits for a connection that is never tried
// again, and the controller would publish nothing until it restarts.
void MqttClient::Start() {
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
    throw StartupError("--mqtt: cannot start the MQTT client's thread");
  started_ = true;
  errno = 0;
  const int code = mosquitto_connect_async(mosq_, settings_.address.host.c_str(),
                                           settings_.address.port, settings_.keepalive_seconds);
  if (code != MOSQ_ERR_SUCCESS)
    Warn("cannot reach the broker at " + where() + ": " + reason_of(code, errno));
}

std::optional<int> MqttClient::Publish(const std::string& topic, const std::string& payload,
                                       int qos, bool retain) {
  int id = 0;
  const int code = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
  // An id means the library took the message, not that it arrived. OnAcknowledged may report that
  // id on the other thread before this call has returned.
  if (code != MOSQ_ERR_SUCCESS) return std::nullopt;
  return id;
}

bool MqttClient::Subscribe(const std::string& pattern) {
  // True means the request was handed over, not that the broker granted it. With clean sessions
  // the listener has to subscribe again at each OnConnected.
  return mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

void MqttClient::Stop(const std::string& topic, const std::string& payload) {
  if (!started_) return;
  started_ = false;
  Finish(topic, payload);
  bool clean = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    clean = disconnected_;
  }
  // A client that is not connected may be between attempts: the library's
  // thread is ended where it waits.
  if (!clean) mosquitto_disconnect(mosq_);
  // Unforced, this waits for the thread to end by itself, which it does only after a disconnect
  // that was asked for; hence the force in the other case.
  mosquitto_loop_stop(mosq_, !clean);
  connected_ = false;
}

void MqttClient::on_connect(mosquitto*, void* self, int code) {
  auto& client = *static_cast<MqttClient*>(self);
  if (code != 0) {
    // Kept for on_disconnect, which builds the very same sentence from it, so that Warn logs the
    // refusal once.
    client.refusal_ = code;
    client.Warn("the broker at " + client.where() + " refused the connection: " + refusal_of(code));
  } else {
    client.refusal_ = 0;
    client.connected_ = true;
    {
      const std::lock_guard<std::mutex> lock(client.mutex_);
      // With the last problem forgotten, the same trouble after a good connection is warned of
      // again.
      client.last_problem_.clear();
    }
    log::info("mqtt: connected to " + client.where());
    client.listener_.OnConnected();
  }
  client.changed_.notify_all();
}

void MqttClient::on_disconnect(mosquitto*, void* self, int code) {
  const int error_number = errno;
  auto& client = *static_cast<MqttClient*>(self);
  const bool was_connected = client.connected_.exchange(false);
  if (was_connected) client.listener_.OnDisconnected();
  {
    const std::lock_guard<std::mutex> lock(client.mutex_);
    client.disconnected_ = code == MOSQ_ERR_SUCCESS;
  }
  client.changed_.notify_all();
  if (code == MOSQ_ERR_SUCCESS) return;  // asked for
  if (was_connected)
    client.Warn("lost the connection to the broker at " + client.where() + ": " +
                reason_of(code, error_number));
  else if (client.refusal_ != 0)
    client.Warn("the broker at " + client.where() +
                " refused the connection: " + refusal_of(client.refusal_));
  else
    client.Warn("cannot reach the broker at " + client.where() + ": " +
                reason_of(code, error_number));
}

void MqttClient::on_publish(mosquitto*, void* self, int message_id) {
  auto& client = *static_cast<MqttClient*>(self);
  // The listener hears first, so by the time Finish sees the id and disconnects, the
  // acknowledgement has been dealt with.
  client.listener_.OnAcknowledged(message_id);
  {
    const std::lock_guard<std::mutex> lock(client.mutex_);
    client.last_acknowledged_ = message_id;
  }
  client.changed_.notify_all();
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  const char* bytes = static_cast<const char*>(message->payload);
  static_cast<MqttClient*>(self)->listener_.OnMessage(
      message->topic, std::string(bytes, bytes + std::max(message->payloadlen, 0)),
      message->retain);
}

void MqttClient::Warn(const std::string& problem) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only a change is logged: the problems A, A, B, A give three warnings. The lock is released
    // before logging.
    if (problem == last_problem_) return;
    last_problem_ = problem;
  }
  log::warning("mqtt: " + problem + "; trying again, polling goes on");
}

template <class Done>
bool MqttClient::WaitUntil(Done done) {
  // `done` runs with mutex_ held, so it may read the guarded fields but must not lock the mutex
  // itself. The deadline is fixed once, and wake-ups for other events do not extend it.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, std::chrono::steady_clock::now() + kLastMessageWait, done);
}

// The last message out before a clean disconnect, which the broker answers
// by keeping the will to itself. The connection closes only once the broker
// acknowledged everything, so that no unread reply turns the close into a
// reset that the broker takes for a lost connection. A connection still
// waiting for the broker's answer is let finish, so that a stop soon after
// the start is a clean one too.
void MqttClient::Finish(const std::string& topic, const std::string& payload) {
  // An open socket without connected_ means the broker's answer to the connect request is still
  // due; with no socket there is nothing to wait for.
  if (!connected_ && mosquitto_socket(mosq_) >= 0)
    WaitUntil([&] { return connected_ || refusal_ != 0; });
  if (!connected_) return;
  if (!topic.empty()) {
    if (const auto id = Publish(topic, payload, 1, true))
      WaitUntil([&] { return last_acknowledged_ == *id || !connected_; });
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Reset before the request, since the callback may set it at once on the other thread. If it
    // stays false, Stop ends the thread by force.
    disconnected_ = false;
  }
  if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) WaitUntil([&] { return disconnected_; });
}

}  // namespace controller::mqtt
