#include "controller/mqtt/publisher.h"

#include <vector>

#include "controller/log.h"

namespace controller::mqtt {

namespace {

// Unacknowledged outbox messages at the broker at one time; more are handed
// over when half of them came back.
constexpr std::size_t kWindow = 128;
// Replies kept while the broker is away; older ones are of no use by then.
constexpr std::size_t kMostSends = 64;
// A connection whose resent messages were never acknowledged resumes anyway.
constexpr auto kLongestResumeWait = std::chrono::seconds(5);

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
  ready_ = false;
}

void Publisher::PublishTracked(const Held&, const std::string& topic, const std::string& payload,
                               int qos, bool retain) {
  const auto id = client_.Publish(topic, payload, qos, retain);
  if (id && qos > 0) unacknowledged_.insert(*id);
}

// Published under the lock, so that no older message on the topic can be
// published after this one.
void Publisher::Retain(const std::string& topic, std::string payload, int qos) {
  Held held(mutex_);
  ResumeIfOverdue(held);
  RetainedMessage& message = retained_[topic];
  message = {std::move(payload), qos};
  if (ready_) PublishTracked(held, topic, message.payload, qos, true);
}

void Publisher::Queue(const std::string& topic,
                      const std::function<std::string(long long)>& payload_of) {
  Outbox::Added added = outbox_->Add(topic, payload_of);
  if (added.dropped != 0)
    log::warning("mqtt: the outbox is full: dropped the oldest " + std::to_string(added.dropped) +
                 " messages");
  {
    Held held(mutex_);
    ResumeIfOverdue(held);
  }
  if (!ready_ || stopping_) return;
  const Held pump(pump_mutex_);
  if (in_flight_.size() >= kWindow) return;
  // The next in line goes straight out; behind others, it waits its turn.
  if (handed_over_ == added.seq - 1)
    HandOver(pump, {added.seq, topic, std::move(added.payload)});
  else
    PumpOutbox(pump);
}

void Publisher::Send(const std::string& topic, const std::string& payload) {
  Held held(mutex_);
  ResumeIfOverdue(held);
  if (ready_) {
    PublishTracked(held, topic, payload, 1, false);
    return;
  }
  if (sends_.size() == kMostSends) sends_.pop_front();
  sends_.emplace_back(topic, payload);
}

// The library sends again what was unacknowledged only after this returns;
// what is published here would overtake it.
void Publisher::OnConnected() {
  Held held(mutex_);
  connected_at_ = std::chrono::steady_clock::now();
  bool in_flight = !unacknowledged_.empty();
  {
    const Held pump(pump_mutex_);
    in_flight = in_flight || !in_flight_.empty();
  }
  if (in_flight)
    resume_pending_ = true;
  else
    Resume(held);
}

void Publisher::OnDisconnected() {
  const Held held(mutex_);
  ready_ = false;
  resume_pending_ = false;
}

// Everything that waited for the connection: the controller's presence, the
// subscription, every retained topic, the replies kept, and the outbox.
void Publisher::Resume(Held& held) {
  resume_pending_ = false;
  PublishTracked(held, controller_topic_, online_payload_, 1, true);
  if (!pattern_.empty() && !client_.Subscribe(pattern_))
    log::warning("mqtt: cannot subscribe to " + pattern_);
  for (const auto& [topic, message] : retained_)
    PublishTracked(held, topic, message.payload, message.qos, true);
  for (const auto& [topic, payload] : sends_) PublishTracked(held, topic, payload, 1, false);
  sends_.clear();
  ready_ = true;
  const Held pump(pump_mutex_);
  PumpOutbox(pump);
}

void Publisher::ResumeIfOverdue(Held& held) {
  if (resume_pending_ && std::chrono::steady_clock::now() - connected_at_ > kLongestResumeWait)
    Resume(held);
}

void Publisher::OnAcknowledged(int message_id) {
  {
    Held held(mutex_);
    unacknowledged_.erase(message_id);
    if (resume_pending_) Resume(held);
  }
  const Held pump(pump_mutex_);
  const auto found = in_flight_.find(message_id);
  if (found == in_flight_.end()) return;
  try {
    outbox_->Remove(found->second);
  } catch (const std::exception& error) {
    log::warning(std::string("mqtt: cannot remove a delivered message from the outbox: ") +
                 error.what());
  }
  in_flight_.erase(found);
  if (in_flight_.size() <= kWindow / 2) PumpOutbox(pump);
}

void Publisher::OnMessage(const std::string& topic, const std::string& payload, bool retained) {
  if (incoming_) incoming_(topic, payload, retained);
}

bool Publisher::HandOver(const Held&, const OutboxMessage& message) {
  const auto id = client_.Publish(message.topic, message.payload, 1, false);
  if (!id) return false;
  in_flight_[*id] = message.seq;
  handed_over_ = message.seq;
  return true;
}

// Hands over the next messages in sequence. What the library holds when the
// connection drops it sends again after reconnecting, so each message is
// handed over once per run.
void Publisher::PumpOutbox(const Held& pump) {
  if (stopping_ || !ready_ || in_flight_.size() >= kWindow) return;
  std::vector<OutboxMessage> next;
  try {
    next = outbox_->After(handed_over_, kWindow - in_flight_.size());
  } catch (const std::exception& error) {
    log::warning(std::string("mqtt: cannot read the outbox: ") + error.what());
    return;
  }
  for (const auto& message : next)
    if (!HandOver(pump, message)) return;
}

}  // namespace controller::mqtt
