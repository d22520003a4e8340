#include "controller/outputs/event_copy.h"

namespace controller {

// The view returned lasts until the same slot is filled again, so the texts of one event need
// different slots. An alarm change uses all four.
std::string_view EventCopy::Keep(std::size_t slot, std::string_view text) {
  texts_[slot].assign(text.data(), text.size());
  return texts_[slot];
}

void EventCopy::Take(const CycleCompleted& event, std::string& snapshot) {
  kind_ = Kind::CycleCompleted;
  // The plain assignment brings the numbers and flags along; its views still point at the sender's
  // texts until they are replaced below.
  cycle_completed_ = event;
  cycle_completed_.block = Keep(0, event.block);
  snapshot.assign(event.snapshot.data(), event.snapshot.size());
  // Points into the caller's string, which must stay in place and unchanged as long as this copy
  // is read.
  cycle_completed_.snapshot = snapshot;
  // Take keeps the snapshot's text but not its document.
  cycle_completed_.document = nullptr;
}

void EventCopy::Take(const CycleFailed& event) {
  kind_ = Kind::CycleFailed;
  cycle_failed_ = event;
  cycle_failed_.reason = Keep(0, event.reason);
}

void EventCopy::Take(const AlarmChanged& event) {
  kind_ = Kind::AlarmChanged;
  alarm_changed_ = event;
  alarm_changed_.id = Keep(0, event.id);
  alarm_changed_.alarm_id = Keep(1, event.alarm_id);
  alarm_changed_.name = Keep(2, event.name);
  alarm_changed_.text = Keep(3, event.text);
}

void EventCopy::Take(const AnalogReported& event) {
  kind_ = Kind::AnalogReported;
  analog_reported_ = event;
  analog_reported_.alarm_id = Keep(0, event.alarm_id);
  analog_reported_.name = Keep(1, event.name);
}

void EventCopy::Take(const CommunicationChanged& event) {
  kind_ = Kind::CommunicationChanged;
  communication_changed_ = event;
  communication_changed_.reason = Keep(0, event.reason);
}

void EventCopy::Take(const CommandCompleted& event) {
  kind_ = Kind::CommandCompleted;
  command_completed_ = event;
  command_completed_.command = Keep(0, event.command);
  command_completed_.outcome = Keep(1, event.outcome);
}

void EventCopy::Take(const UnitListChanged& event) {
  kind_ = Kind::UnitListChanged;
  unit_list_changed_ = event;
  unit_list_changed_.line = Keep(0, event.line);
  unit_list_changed_.snapshot = Keep(1, event.snapshot);
}

unsigned EventCopy::device_id() const {
  switch (kind_) {
    case Kind::CycleCompleted: return cycle_completed_.device_id;
    case Kind::CycleFailed: return cycle_failed_.device_id;
    case Kind::AlarmChanged: return alarm_changed_.device_id;
    case Kind::AnalogReported: return analog_reported_.device_id;
    case Kind::CommunicationChanged: return communication_changed_.device_id;
    case Kind::CommandCompleted: return command_completed_.device_id;
    case Kind::UnitListChanged: return unit_list_changed_.device_id;
  }
  return 0;
}

void EventCopy::DeliverTo(Sink& sink) {
  switch (kind_) {
    case Kind::CycleCompleted: sink.OnCycleCompleted(cycle_completed_); return;
    case Kind::CycleFailed: sink.OnCycleFailed(cycle_failed_); return;
    case Kind::AlarmChanged: sink.OnAlarmChanged(alarm_changed_); return;
    case Kind::AnalogReported: sink.OnAnalogReported(analog_reported_); return;
    case Kind::CommunicationChanged: sink.OnCommunicationChanged(communication_changed_); return;
    case Kind::CommandCompleted: sink.OnCommandCompleted(command_completed_); return;
    case Kind::UnitListChanged: sink.OnUnitListChanged(unit_list_changed_); return;
  }
}

}  // namespace controller
