#pragma once
// One target's way through the queue: from its position on, the events it
// wants, grouped when they come within its window, sent in order, the
// position moved on only when the target took them; a failed send is tried
// again with a back-off from 1 s to 5 min. Time is given, never read, so a
// test drives it with its own clock.

#include <chrono>
#include <optional>
#include <string>

#include "controller/notify/queue.h"
#include "controller/notify/targets.h"
#include "controller/notify/transport.h"

namespace controller::notify {

class Delivery {
 public:
  using Clock = std::chrono::steady_clock;

  // The most events in one message.
  static constexpr std::size_t kMostPerMessage = 100;
  static constexpr Clock::duration kFirstBackOff = std::chrono::seconds(1);
  static constexpr Clock::duration kLongestBackOff = std::chrono::minutes(5);

  Delivery(const Target& target, Queue& queue, Transport& transport);

  // Does what is due at `now`. Returns when it wants to be called next;
  // none: when the next event is queued.
  std::optional<Clock::time_point> Step(Clock::time_point now);
  // Sends what waits at once, window or not, unless the target is failing:
  // before the controller stops.
  void Flush(Clock::time_point now);

  const std::string& label() const { return label_; }

 private:
  struct Pending {
    std::vector<QueuedEvent> events;
    long long scanned_to = 0;  // every event up to it is in `events` or not wanted
    bool more = false;         // more than one message's worth
  };
  bool Wanted(const QueuedEvent& event) const;
  Pending Next();
  std::optional<Clock::time_point> Send(const Pending& pending, Clock::time_point now);

  const Target& target_;
  Queue& queue_;
  Transport& transport_;
  const std::string key_;
  const std::string label_;
  const Clock::duration window_;
  long long position_;
  std::optional<Clock::time_point> group_due_;
  std::optional<Clock::time_point> retry_at_;
  Clock::duration back_off_ = kFirstBackOff;
  std::string problem_;  // the failure last logged; empty while all is well
};

}  // namespace controller::notify
