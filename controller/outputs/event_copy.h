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
  enum class Kind {
    CycleCompleted,
    CycleFailed,
    AlarmChanged,
    AnalogReported,
    CommunicationChanged,
    CommandCompleted,
    UnitListChanged
  };

  // The snapshot text goes to storage of its own, kept by the caller.
  void Take(const CycleCompleted& event, std::string& snapshot);
  void Take(const CycleFailed& event);
  void Take(const AlarmChanged& event);
  void Take(const AnalogReported& event);
  void Take(const CommunicationChanged& event);
  void Take(const CommandCompleted& event);
  void Take(const UnitListChanged& event);

  Kind kind() const { return kind_; }
  unsigned device_id() const;
  // Whether the event ends a cycle of its unit, completed or failed.
  bool EndsACycle() const { return kind_ == Kind::CycleCompleted || kind_ == Kind::CycleFailed; }

  // The cycle completed again, its views into this copy; valid while it
  // is not given another event.
  CycleCompleted& cycle_completed() { return cycle_completed_; }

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
  UnitListChanged unit_list_changed_;
  std::string texts_[4];  // the most any event holds
};

// Copies one after the other, their storage kept when the list is emptied.
// A copy never moves: its views stay valid while others are added. Snapshot
// texts, tens of kilobytes, are kept apart from the copies, which take turns
// at every kind of event: else every copy would come to keep a text's room.
class EventCopies {
 public:
  template <class Event>
  EventCopy& Add(const Event& event) {
    EventCopy& copy = Next();
    copy.Take(event);
    return copy;
  }
  EventCopy& Add(const CycleCompleted& event) {
    EventCopy& copy = Next();
    if (event.snapshot.empty()) {
      copy.Take(event, no_text_);
      return copy;
    }
    if (texts_used_ == texts_.size()) texts_.emplace_back();
    copy.Take(event, texts_[texts_used_++]);
    return copy;
  }
  void Clear() {
    used_ = 0;
    texts_used_ = 0;
  }
  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }
  EventCopy& operator[](std::size_t at) { return copies_[at]; }
  void swap(EventCopies& other) {
    copies_.swap(other.copies_);
    std::swap(used_, other.used_);
    texts_.swap(other.texts_);
    std::swap(texts_used_, other.texts_used_);
  }

 private:
  EventCopy& Next() {
    if (used_ == copies_.size()) copies_.emplace_back();
    return copies_[used_++];
  }

  std::deque<EventCopy> copies_;
  std::size_t used_ = 0;
  std::deque<std::string> texts_;
  std::size_t texts_used_ = 0;
  std::string no_text_;  // stays empty
};

}  // namespace controller
