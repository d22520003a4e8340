/*
 * Delivers queued events to one target in groups, and remembers in the queue how far that target
 * has got. The caller runs `Step`, which returns when to call again, or nothing when no wanted
 * event waits. `Step` respects a pending retry first, then collects events with `Next`, waits out
 * the group's window and calls `Send`. The position passes a wanted event only after the transport
 * reported delivery, so a failed message is collected again.
 */
#include "controller/notify/delivery.h"

#include <algorithm>

#include "controller/log.h"

namespace controller::notify {

namespace {

// The queue is read this many events at a time while looking for wanted ones.
constexpr std::size_t kReadAtOnce = 256;

std::string seconds_text(Delivery::Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

Delivery::Delivery(const Target& target, Queue& queue, Transport& transport)
    : target_(target),
      queue_(queue),
      transport_(transport),
      key_(target_key(target)),
      label_(target_label(target)),
      window_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(target.group_seconds))),
      position_(queue.Position(key_)) {}

bool Delivery::Wanted(const QueuedEvent& event) const {
  if (!target_.Wants(event.kind) || !target_.WantsUnit(event.device_id)) return false;
  // The minimum level applies to alarms alone; other kinds pass whatever their level.
  return event.kind != EventKind::Alarm || event.level >= target_.min_level;
}

Delivery::Pending Delivery::Next() {
  Pending pending;
  pending.scanned_to = position_;
  for (;;) {
    const std::vector<QueuedEvent> read = queue_.After(pending.scanned_to, kReadAtOnce);
    for (const auto& event : read) {
      // Checked before the event is counted as scanned, so the next message starts with it. `more`
      // says only that another event follows, wanted or not.
      if (pending.events.size() == kMostPerMessage) {
        pending.more = true;
        return pending;
      }
      if (Wanted(event)) pending.events.push_back(event);
      pending.scanned_to = event.seq;
    }
    if (read.size() < kReadAtOnce) return pending;
  }
}

std::optional<Delivery::Clock::time_point> Delivery::Step(Clock::time_point now) {
  if (retry_at_ && now < *retry_at_) return retry_at_;
  const Pending pending = Next();
  if (pending.events.empty()) {
    // Moves past unwanted events, so they are not read again.
    if (pending.scanned_to != position_) queue_.SetPosition(key_, position_ = pending.scanned_to);
    group_due_.reset();
    return std::nullopt;
  }
  // The first wanted event sets the time and later ones do not extend it: with a window of 30 s,
  // events seen at 100 s and 120 s leave together at 130 s.
  if (!group_due_) group_due_ = now + window_;
  if (now < *group_due_) return group_due_;
  return Send(pending, now);
}

std::optional<Delivery::Clock::time_point> Delivery::Send(const Pending& pending,
                                                          Clock::time_point now) {
  const Outcome outcome = transport_.Send(pending.events);
  if (!outcome.delivered) {
    retry_at_ = now + back_off_;
    // The same problem is logged once, not at every attempt.
    if (outcome.problem != problem_)
      log::warning("notify: " + label_ + ": " + outcome.problem + "; trying again in " +
                   seconds_text(back_off_) + ", then less and less often");
    problem_ = outcome.problem;
    // Doubled after use, so the first retry waits the shortest time.
    back_off_ = std::min(back_off_ * 2, kLongestBackOff);
    return retry_at_;
  }
  if (!problem_.empty()) log::info("notify: " + label_ + ": delivered again");
  problem_.clear();
  retry_at_.reset();
  back_off_ = kFirstBackOff;
  queue_.SetPosition(key_, position_ = pending.scanned_to);
  // A backlog waited long enough: the rest goes at once.
  if (pending.more)
    group_due_ = now;
  else
    group_due_.reset();
  // Asks for another step at once, which finds the rest of a backlog or an empty queue.
  return now;
}

// Sends one message at most, without waiting for the window. After a failure it does nothing until
// a `Step` has delivered, even if the retry is already due.
void Delivery::Flush(Clock::time_point now) {
  if (retry_at_) return;
  const Pending pending = Next();
  if (!pending.events.empty()) Send(pending, now);
}

}  // namespace controller::notify
