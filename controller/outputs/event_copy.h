#pragma once
// An event as the writer keeps it between the polling thread that handed it
// over and the outputs it goes to: its texts and bytes copied into storage of
// its own, which a later event reuses, so that a steady run copies without
// allocating.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "controller/outputs/sink.h"

namespace controller {

class EventCopy {
 public:
  enum class Kind { CycleCompleted, CycleFailed, AlarmChanged, AnalogReported,
                    CommunicationChanged, CommandCompleted };

  void Take(const CycleCompleted& event);
  void Take(const CycleFailed& event);
  void Take(const AlarmChanged& event);
  void Take(const AnalogReported& event);
  void Take(const CommunicationChanged& event);
  void Take(const CommandCompleted& event);

  Kind kind() const { return kind_; }
  unsigned device_id() const;
  // Whether the event ends a cycle of its unit, completed or failed.
  bool EndsACycle() const { return kind_ == Kind::CycleCompleted || kind_ == Kind::CycleFailed; }

  // The event again, its views into this copy; valid while it is not
  // given another event.
  CycleCompleted& cycle_completed() { return cycle_completed_; }
  const CycleFailed& cycle_failed() const { return cycle_failed_; }
  const AlarmChanged& alarm_changed() const { return alarm_changed_; }
  const AnalogReported& analog_reported() const { return analog_reported_; }
  const CommunicationChanged& communication_changed() const { return communication_changed_; }
  const CommandCompleted& command_completed() const { return command_completed_; }

  // Hands the event to the sink.
  void DeliverTo(Sink& sink);

 private:
  std::string_view Keep(std::size_t slot, std::string_view text);

  Kind kind_ = Kind::CycleFailed;
  CycleCompleted cycle_completed_;
  CycleFailed cycle_failed_;
  AlarmChanged alarm_changed_;
  AnalogReported analog_reported_;
  CommunicationChanged communication_changed_;
  CommandCompleted command_completed_;
  std::string texts_[4];  // the most any event holds
};

// Copies one after the other, their storage kept when the list is emptied.
// A copy never moves: its views stay valid while others are added.
class EventCopies {
 public:
  EventCopy& Add() {
    if (used_ == copies_.size()) copies_.emplace_back();
    return copies_[used_++];
  }
  void Clear() { used_ = 0; }
  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }
  EventCopy& operator[](std::size_t at) { return copies_[at]; }
  void swap(EventCopies& other) {
    copies_.swap(other.copies_);
    std::swap(used_, other.used_);
  }

 private:
  std::deque<EventCopy> copies_;
  std::size_t used_ = 0;
};

}  // namespace controller
