#include "controller/mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "controller/log.h"
#include "controller/startup_error.h"

namespace controller::mqtt {

namespace {

constexpr int kFirstBackoffSeconds = 1;
constexpr int kLongestBackoffSeconds = 10;
constexpr int kFinishMilliseconds = 100;
constexpr auto kLastMessageWait = std::chrono::seconds(2);

void library_once() {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

// While nothing happens the client's thread wakes only to keep the
// connection alive: a ping due is sent within a quarter of the keepalive,
// well before the broker gives up at one and a half. Each wake-up costs the
// controller about as much CPU as two Modbus requests.
int idle_milliseconds(int keepalive_seconds) { return keepalive_seconds * 1000 / 4; }

const char* null_if_empty(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

std::string reason_of(int code, int error_number) {
  if (code == MOSQ_ERR_ERRNO) return std::strerror(error_number);
  if (code == MOSQ_ERR_CONN_LOST) return "the connection was closed";
  return mosquitto_strerror(code);
}

std::string refusal_of(int code) {
  std::string text = mosquitto_connack_string(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

MqttClient::MqttClient(const ClientSettings& settings, Listener& listener)
    : settings_(settings), listener_(listener) {
  library_once();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw StartupError("--mqtt: cannot make an event descriptor");
  mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) throw StartupError("--mqtt: cannot make an MQTT client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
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
      mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, null_if_empty(settings_.cert_file),
                        null_if_empty(settings_.key_file), nullptr) != MOSQ_ERR_SUCCESS)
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
  if (thread_.joinable()) Stop("", "");
  mosquitto_destroy(mosq_);
  ::close(wake_fd_);
}

std::string MqttClient::where() const {
  const bool v6 = settings_.address.host.find(':') != std::string::npos;
  return std::string(settings_.address.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") +
         settings_.address.host + (v6 ? "]" : "") + ":" + std::to_string(settings_.address.port);
}

void MqttClient::Start() { thread_ = std::thread([this] { Run(); }); }

std::unique_lock<std::mutex> MqttClient::TryHold() {
  Held library(library_mutex_, std::try_to_lock);
  if (library.owns_lock() && !connected_) library.unlock();
  return library;
}

// The client's thread may be waiting for the network without asking to
// write: it is woken for what the socket did not take.
std::optional<int> MqttClient::Publish(const std::string& topic, const std::string& payload,
                                       int qos, bool retain) {
  int id = 0;
  const int code = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
  if (mosquitto_want_write(mosq_)) Wake();
  if (code != MOSQ_ERR_SUCCESS) return std::nullopt;
  return id;
}

bool MqttClient::Subscribe(const std::string& pattern) {
  return mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

void MqttClient::Stop(const std::string& topic, const std::string& payload) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    last_topic_ = topic;
    last_payload_ = payload;
  }
  wake_.notify_all();
  Wake();
  if (thread_.joinable()) thread_.join();
}

void MqttClient::on_connect(mosquitto*, void* self, int code) {
  auto& client = *static_cast<MqttClient*>(self);
  if (code != 0) {
    client.refusal_ = code;
    return;
  }
  client.connected_ = true;
  client.served_ = true;
  client.last_problem_.clear();
  log::info("mqtt: connected to " + client.where());
  client.listener_.OnConnected();
}

void MqttClient::on_disconnect(mosquitto*, void* self, int) {
  static_cast<MqttClient*>(self)->disconnected_ = true;
}

void MqttClient::on_publish(mosquitto*, void* self, int message_id) {
  auto& client = *static_cast<MqttClient*>(self);
  client.last_acknowledged_ = message_id;
  client.listener_.OnAcknowledged(message_id);
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  const char* bytes = static_cast<const char*>(message->payload);
  static_cast<MqttClient*>(self)->listener_.OnMessage(
      message->topic, std::string(bytes, bytes + std::max(message->payloadlen, 0)));
}

void MqttClient::Warn(const std::string& problem) {
  if (problem == last_problem_) return;
  last_problem_ = problem;
  log::warning("mqtt: " + problem + "; trying again, polling goes on");
}

bool MqttClient::WaitUnlessStopping(Held& library, int seconds) {
  library.unlock();
  std::unique_lock<std::mutex> lock(mutex_);
  const bool stopping =
      wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
  lock.unlock();
  library.lock();
  return !stopping;
}

bool MqttClient::Connect(bool first) {
  refusal_ = 0;
  errno = 0;
  const int code = first ? mosquitto_connect(mosq_, settings_.address.host.c_str(),
                                             settings_.address.port, settings_.keepalive_seconds)
                         : mosquitto_reconnect(mosq_);
  if (code == MOSQ_ERR_SUCCESS) return true;
  Warn("cannot reach the broker at " + where() + ": " + reason_of(code, errno));
  return false;
}

void MqttClient::Wake() {
  const std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) return;  // already due to wake
}

// One round of network work: waits for the socket or a wake-up, with the
// library let go, then reads, writes and keeps the connection alive.
int MqttClient::Step(Held& library, int timeout_milliseconds) {
  const int socket = mosquitto_socket(mosq_);
  if (socket < 0) return MOSQ_ERR_NO_CONN;
  pollfd ready[2] = {
      {socket, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
      {wake_fd_, POLLIN, 0}};
  library.unlock();
  const int polled = ::poll(ready, 2, timeout_milliseconds);
  const int poll_error = errno;
  library.lock();
  if (polled < 0 && poll_error != EINTR) {
    errno = poll_error;
    return MOSQ_ERR_ERRNO;
  }
  if ((ready[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    if (::read(wake_fd_, &count, sizeof count) < 0) count = 0;
  }
  int code = MOSQ_ERR_SUCCESS;
  if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) code = mosquitto_loop_read(mosq_, 1);
  if (code == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) code = mosquitto_loop_write(mosq_, 1);
  if (code == MOSQ_ERR_SUCCESS) code = mosquitto_loop_misc(mosq_);
  return code;
}

// Runs the connection until it is lost (returns false) or the client stops.
bool MqttClient::Serve(Held& library) {
  int code = MOSQ_ERR_SUCCESS;
  int error_number = 0;
  while (code == MOSQ_ERR_SUCCESS) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return true;
    }
    errno = 0;
    code = Step(library, idle_milliseconds(settings_.keepalive_seconds));
    error_number = errno;
    if (code == MOSQ_ERR_SUCCESS && connected_) listener_.OnIdle();
  }
  if (connected_.exchange(false)) {
    listener_.OnDisconnected();
    Warn("lost the connection to the broker at " + where() + ": " + reason_of(code, error_number));
  } else if (refusal_ != 0) {
    Warn("the broker at " + where() + " refused the connection: " + refusal_of(refusal_));
  } else {
    Warn("cannot reach the broker at " + where() + ": " + reason_of(code, error_number));
  }
  return false;
}

void MqttClient::Run() {
  Held library(library_mutex_);
  bool first = true;
  int backoff = kFirstBackoffSeconds;
  for (;;) {
    if (Connect(first)) {
      served_ = false;
      if (Serve(library)) break;
      if (served_) backoff = kFirstBackoffSeconds;
    }
    first = false;
    if (!WaitUnlessStopping(library, backoff)) break;
    backoff = std::min(backoff * 2, kLongestBackoffSeconds);
  }
  Finish(library);
}

// The last message out before a clean disconnect, which the broker answers
// by keeping the will to itself. The connection closes only once the broker
// acknowledged everything, so that no unread reply turns the close into a
// reset that the broker takes for a lost connection.
void MqttClient::Finish(Held& library) {
  const auto deadline = std::chrono::steady_clock::now() + kLastMessageWait;
  const auto wait_until = [&](const auto& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (Step(library, kFinishMilliseconds) != MOSQ_ERR_SUCCESS) return;
  };
  // A connection still waiting for the broker's answer is let finish, so
  // that a stop soon after the start is a clean one too.
  if (!connected_ && mosquitto_socket(mosq_) >= 0)
    wait_until([&] { return connected_ || refusal_ != 0; });
  if (!connected_) return;
  if (!last_topic_.empty()) {
    if (const auto id = Publish(last_topic_, last_payload_, 1, true))
      wait_until([&] { return last_acknowledged_ == *id; });
  }
  disconnected_ = false;
  if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) wait_until([&] { return disconnected_; });
  connected_ = false;
}

}  // namespace controller::mqtt
