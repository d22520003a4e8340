#include "controller/mqtt/publisher.h"

#include <iterator>
#include <tuple>
#include <vector>

#include "controller/log.h"

namespace controller::mqtt {

namespace {

// Unacknowledged outbox messages at the broker at one time; more are handed
// over when half of them came back.
constexpr std::size_t kWindow = 128;
// Replies kept while the broker is away; older ones are of no use by then.
constexpr std::size_t kMostSends = 64;

ClientSettings with_will_on(ClientSettings settings, const std::string& topic) {
  settings.will_topic = topic;
  return settings;
}

}  // namespace

Publisher::Publisher(ClientSettings settings, const std::string& controller_topic,
                     std::unique_ptr<Outbox> outbox)
    : outbox_(std::move(outbox)),
      controller_topic_(controller_topic),
      client_(with_will_on(std::move(settings), controller_topic), *this) {}

Publisher::~Publisher() { client_.Stop("", ""); }

void Publisher::Subscribe(const std::string& pattern, Incoming incoming) {
  pattern_ = pattern;
  incoming_ = std::move(incoming);
}

void Publisher::Start(const std::string& online_payload) {
  online_payload_ = online_payload;
  if (outbox_->Count() != 0)
    log::info("mqtt: " + std::to_string(outbox_->Count()) + " messages wait in the outbox");
  client_.Start();
}

void Publisher::Stop(const std::string& offline_payload) {
  stopping_ = true;
  client_.Stop(controller_topic_, offline_payload);
}

// Published at once on this thread when the client's thread is waiting
// for the network, which then sleeps on; otherwise that thread is woken.
// Kept while the library is held, so that the client's thread cannot
// publish an older message on the topic after this one.
void Publisher::Retain(const std::string& topic, std::string payload, int qos) {
  const auto library = client_.TryHold();
  const bool published = library.owns_lock() && client_.Publish(topic, payload, qos, true);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    retained_[topic] = {std::make_shared<const std::string>(std::move(payload)), qos, published};
  }
  if (!published) client_.Wake();
}

void Publisher::Queue(const std::string& topic,
                      const std::function<std::string(long long)>& payload_of) {
  const Outbox::Added added = outbox_->Add(topic, payload_of);
  if (added.dropped != 0)
    log::warning("mqtt: the outbox is full: dropped the oldest " +
           std::to_string(added.dropped) + " messages");
  queued_ = true;
  client_.Wake();
}

void Publisher::Send(const std::string& topic, const std::string& payload) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (sends_.size() == kMostSends) sends_.pop_front();
  sends_.emplace_back(topic, payload);
  client_.Wake();
}

// The outbox goes on at the next idle step, not here: the library sends
// again what was in flight when the connection dropped only after this
// returns, and what is handed over here would overtake it.
void Publisher::OnConnected() {
  client_.Publish(controller_topic_, online_payload_, 1, true);
  if (!pattern_.empty() && !client_.Subscribe(pattern_))
    log::warning("mqtt: cannot subscribe to " + pattern_);
  PublishRetained(true);
  queued_ = true;
}

void Publisher::OnIdle() {
  PublishRetained(false);
  PublishSends();
  if (queued_.exchange(false)) PumpOutbox();
}

void Publisher::OnAcknowledged(int message_id) {
  const auto found = in_flight_.find(message_id);
  if (found == in_flight_.end()) return;
  try {
    outbox_->Remove(found->second);
  } catch (const std::exception& error) {
    log::warning(std::string("mqtt: cannot remove a delivered message from the outbox: ") +
           error.what());
  }
  in_flight_.erase(found);
  if (in_flight_.size() <= kWindow / 2) PumpOutbox();
}

void Publisher::OnMessage(const std::string& topic, const std::string& payload) {
  if (incoming_) incoming_(topic, payload);
}

// What is due is taken under the lock and handed to the library after it:
// the library calls back holding locks of its own.
void Publisher::PublishRetained(bool all) {
  std::vector<std::tuple<std::string, std::shared_ptr<const std::string>, int>> due;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [topic, message] : retained_) {
      if (message.published && !all) continue;
      message.published = true;
      due.emplace_back(topic, message.payload, message.qos);
    }
  }
  for (const auto& [topic, payload, qos] : due) client_.Publish(topic, *payload, qos, true);
}

void Publisher::PublishSends() {
  std::vector<std::pair<std::string, std::string>> due;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    due.assign(std::make_move_iterator(sends_.begin()), std::make_move_iterator(sends_.end()));
    sends_.clear();
  }
  for (const auto& [topic, payload] : due) client_.Publish(topic, payload, 1, false);
}

// Hands over the next messages in sequence. What the library holds when the
// connection drops it sends again after reconnecting, so each message is
// handed over once per run.
void Publisher::PumpOutbox() {
  if (stopping_ || in_flight_.size() >= kWindow) return;
  std::vector<OutboxMessage> next;
  try {
    next = outbox_->After(handed_over_, kWindow - in_flight_.size());
  } catch (const std::exception& error) {
    log::warning(std::string("mqtt: cannot read the outbox: ") + error.what());
    return;
  }
  for (const auto& message : next) {
    const auto id = client_.Publish(message.topic, message.payload, 1, false);
    if (!id) {
      queued_ = true;
      return;
    }
    in_flight_[*id] = message.seq;
    handed_over_ = message.seq;
  }
}

}  // namespace controller::mqtt
