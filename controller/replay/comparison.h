#pragma once
// What a replay produced beside what the recording holds: the alarm changes
// and analog reports only one of them has, in time order, and per alarm id
// how often it was raised and how long it was active in each.
//
// Both sides are compared by the cycle an event happened in: a recorded
// event carries the time its cycle's block was stamped with, as a replayed
// one does, whose clock stands at that time for the whole cycle.

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "controller/outputs/cycle_rows.h"

namespace controller {

struct Events {
  std::vector<AlarmRow> alarms;
  std::vector<AnalogRow> reports;
};

struct Difference {
  bool replayed = false;  // only the replay has it; else only the recording
  bool alarm = false;     // an alarm change; else an analog report
  AlarmRow change;
  AnalogRow report;
  const std::string& time() const { return alarm ? change.time : report.time; }
};

struct AlarmSummary {
  unsigned device_id = 0;
  std::string alarm_id;
  long long raised_recorded = 0;
  long long raised_replayed = 0;
  double active_recorded_seconds = 0;
  double active_replayed_seconds = 0;
};

struct Comparison {
  std::vector<Difference> differences;
  std::vector<AlarmSummary> summary;  // by unit and alarm id
};

// Gives each recorded event the time of the block of its cycle: the last
// of the unit's block times (oldest first) at or before the event.
void move_to_cycles(Events& recorded, const std::vector<std::string>& block_times,
                    unsigned device_id);

// The time of each unit's last cycle replayed, where its alarms still raised
// stop counting as active.
using LastCycles = std::map<unsigned, std::string>;

Comparison compare(const Events& recorded, const Events& replayed, const LastCycles& ends);

// The comparison as readable lines, or as one JSON object per line.
void print_comparison(const Comparison& comparison, bool json, std::ostream& out);
// The replay's own events, oldest first, in the same forms.
void print_events(const Events& events, bool json, std::ostream& out);

}  // namespace controller
