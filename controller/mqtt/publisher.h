#pragma once
// What the controller publishes, and when: retained topics (the latest
// message per topic, published again after every reconnection), messages
// from the outbox in order with a window of unacknowledged ones, removed once
// the broker acknowledged them, and transient replies.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "controller/mqtt/mqtt_client.h"
#include "controller/mqtt/outbox.h"

namespace controller::mqtt {

class Publisher : public MqttClient::Listener {
 public:
  // Receives what arrives on the subscribed pattern, on the client's thread.
  using Incoming = std::function<void(const std::string& topic, const std::string& payload)>;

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
  void Retain(const std::string& topic, std::string payload, int qos = 1);
  // Throws std::runtime_error when the outbox cannot be written.
  void Queue(const std::string& topic, const std::function<std::string(long long)>& payload_of);
  void Send(const std::string& topic, const std::string& payload);

  Outbox& outbox() { return *outbox_; }

  void OnConnected() override;
  void OnIdle() override;
  void OnDisconnected() override {}
  void OnAcknowledged(int message_id) override;
  void OnMessage(const std::string& topic, const std::string& payload) override;

 private:
  void PublishRetained(bool all);
  void PublishSends();
  void PumpOutbox();

  std::unique_ptr<Outbox> outbox_;
  std::string controller_topic_;
  std::string online_payload_;
  std::string pattern_;
  Incoming incoming_;

  std::mutex mutex_;  // guards the three below
  struct RetainedMessage {
    std::shared_ptr<const std::string> payload;
    int qos = 1;
    bool published = false;
  };
  std::map<std::string, RetainedMessage> retained_;
  std::deque<std::pair<std::string, std::string>> sends_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> stopping_{false};

  // The client's thread only.
  std::map<int, long long> in_flight_;  // message id to sequence number
  long long handed_over_ = 0;            // the highest sequence number handed over

  MqttClient client_;  // last: its thread calls the members above
};

}  // namespace controller::mqtt
