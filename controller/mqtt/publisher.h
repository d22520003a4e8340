#pragma once
// What the controller publishes, and when: retained topics (the latest
// message per topic, published again after every reconnection), messages
// from the outbox in order with a window of unacknowledged ones, removed once
// the broker acknowledged them, and transient replies.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "controller/mqtt/mqtt_client.h"
#include "controller/mqtt/outbox.h"

namespace controller::mqtt {

class Publisher : public MqttClient::Listener {
 public:
  // Receives what arrives on the subscribed pattern, on the client's thread.
  using Incoming =
      std::function<void(const std::string& topic, const std::string& payload, bool retained)>;

  // The client announces `online` on the controller topic, and the broker
  // `offline` when the connection dies.
  Publisher(ClientSettings settings, const std::string& controller_topic,
            std::unique_ptr<Outbox> outbox);
  ~Publisher() override;

  void Subscribe(const std::string& pattern, Incoming incoming);
  void Start(const std::string& online_payload);
  // Publishes `offline_payload` on the controller topic and disconnects.
  void Stop(const std::string& offline_payload);

  // Any thread; none of these waits for the broker or the client's thread.
  // An empty payload removes the topic's retained message.
  void Retain(const std::string& topic, std::string payload, int qos = 1);
  // Throws std::runtime_error when the outbox cannot be written.
  void Queue(const std::string& topic, const std::function<std::string(long long)>& payload_of);
  void Send(const std::string& topic, const std::string& payload);
  // Whether messages go out now, rather than after the next connection.
  bool live() const { return ready_; }

  Outbox& outbox() { return *outbox_; }

  void OnConnected() override;
  void OnDisconnected() override;
  void OnAcknowledged(int message_id) override;
  void OnMessage(const std::string& topic, const std::string& payload, bool retained) override;

 private:
  using Held = std::unique_lock<std::mutex>;

  void Resume(Held& held);
  void ResumeIfOverdue(Held& held);
  void PublishTracked(const Held& held, const std::string& topic, const std::string& payload,
                      int qos, bool retain);
  bool HandOver(const Held& pump, const OutboxMessage& message);
  void PumpOutbox(const Held& pump);

  std::unique_ptr<Outbox> outbox_;
  std::string controller_topic_;
  std::string online_payload_;
  std::string pattern_;
  Incoming incoming_;
  std::atomic<bool> stopping_{false};
  // After a reconnection, publishing resumes once the library has sent
  // again what was unacknowledged when the connection dropped: at the first
  // acknowledgement, so that nothing new overtakes it.
  std::atomic<bool> ready_{false};

  std::mutex mutex_;  // guards the members up to the pump's
  bool resume_pending_ = false;
  std::chrono::steady_clock::time_point connected_at_;
  struct RetainedMessage {
    std::string payload;
    int qos = 1;
  };
  std::map<std::string, RetainedMessage> retained_;
  std::deque<std::pair<std::string, std::string>> sends_;
  std::set<int> unacknowledged_;  // QoS 1 messages but the outbox's

  // The outbox's messages at the broker; taken after mutex_ when both are.
  std::mutex pump_mutex_;
  std::map<int, long long> in_flight_;  // message id to sequence number
  long long handed_over_ = 0;           // the highest sequence number handed over

  MqttClient client_;  // last: its thread calls the members above
};

}  // namespace controller::mqtt
