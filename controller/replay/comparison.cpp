#include "controller/replay/comparison.h"

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <map>
#include <ostream>
#include <tuple>

#include "controller/json_line.h"
#include "controller/local_time.h"

namespace controller {

namespace {

// Name, text and level are left out, so alarms that differ only in those count as the same. The
// tuple holds references and must not outlive its row.
auto key_of(const AlarmRow& row) {
  return std::tie(row.device_id, row.time, row.id, row.alarm_id, row.raised);
}
// The value has to match exactly: 1.5 recorded and 1.25 replayed at the same time give two
// differences, one missing and one added.
auto key_of(const AnalogRow& row) {
  return std::tie(row.device_id, row.time, row.alarm_id, row.value);
}

// The rows of `ours` that `theirs` lacks, each matched once.
template <class Row>
std::vector<Row> lacking(std::vector<Row> ours, std::vector<Row> theirs) {
  // set_difference needs both ranges sorted by the very order it compares with, hence one
  // comparator throughout. It also respects duplicates: three equal rows in ours against one in
  // theirs leave two.
  const auto before = [](const Row& a, const Row& b) { return key_of(a) < key_of(b); };
  std::stable_sort(ours.begin(), ours.end(), before);
  std::stable_sort(theirs.begin(), theirs.end(), before);
  std::vector<Row> left;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(left), before);
  return left;
}

// Finds one direction only, so compare calls it twice with the sides exchanged. replayed says that
// ours is the replay. Each Difference has just its alarm or its report filled, as its second field
// tells.
void add_differences(const Events& ours, const Events& theirs, bool replayed,
                     std::vector<Difference>& out) {
  for (auto& change : lacking(ours.alarms, theirs.alarms))
    out.push_back({replayed, true, std::move(change), {}});
  for (auto& report : lacking(ours.reports, theirs.reports))
    out.push_back({replayed, false, {}, std::move(report)});
}

// From 14:05:09 to 14:05:10.5 on the same day is 1500000 microseconds, or 1.5. A time that cannot
// be read, or an end before the start, gives 0, so that it never shortens a total.
double seconds_between(const std::string& from, const std::string& to) {
  try {
    using boost::posix_time::from_iso_extended_string;
    const auto span = from_iso_extended_string(to) - from_iso_extended_string(from);
    return span.is_negative() ? 0.0 : static_cast<double>(span.total_microseconds()) / 1e6;
  } catch (const std::exception&) {
    return 0.0;
  }
}

using SummaryKey = std::pair<unsigned, std::string>;

// Adds the side's raised counts and active times to the summary.
void summarise(const std::vector<AlarmRow>& changes, const LastCycles& ends, bool replayed,
               std::map<SummaryKey, AlarmSummary>& summary) {
  // Pairing a raise with its clear needs the rows in time order. Pointers spare a copy and stay
  // valid because changes outlives them; the stable sort keeps rows of the same time in their
  // given order.
  std::vector<const AlarmRow*> ordered;
  for (const auto& change : changes) ordered.push_back(&change);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AlarmRow* a, const AlarmRow* b) { return a->time < b->time; });
  const auto add_active = [&](const AlarmRow& raised, const std::string& until) {
    // The summary key has no host id, so alarms that share a unit and alarm id are added together:
    // two of them active for the same 10 s count as 20 s.
    AlarmSummary& entry = summary[{raised.device_id, raised.alarm_id}];
    (replayed ? entry.active_replayed_seconds : entry.active_recorded_seconds) +=
        seconds_between(raised.time, until);
  };
  // The change that raised each alarm still raised, by unit, host id and
  // alarm id.
  std::map<std::tuple<unsigned, std::string, std::string>, const AlarmRow*> open;
  for (const AlarmRow* row : ordered) {
    // Creates the entry even for a clear without an open raise, which then appears in the summary
    // but adds neither a count nor any time.
    AlarmSummary& entry = summary[{row->device_id, row->alarm_id}];
    entry.device_id = row->device_id;
    entry.alarm_id = row->alarm_id;
    const auto alarm = std::make_tuple(row->device_id, row->id, row->alarm_id);
    const auto raised = open.find(alarm);
    if (row->raised) {
      (replayed ? entry.raised_replayed : entry.raised_recorded) += 1;
      // emplace keeps an existing entry, so a repeated raise is counted but does not restart the
      // time. Raised at 14:00:00 and 14:00:05 and cleared at 14:00:20, the alarm has two raises
      // and 20 s active.
      open.emplace(alarm, row);
    } else if (raised != open.end()) {
      add_active(*raised->second, row->time);
      open.erase(raised);
    }
  }
  // An alarm never cleared counts as active up to its unit's last cycle. If ends lacks the unit,
  // the raise still counts but no active time is added.
  for (const auto& [alarm, raised] : open) {
    const auto end = ends.find(raised->device_id);
    if (end != ends.end()) add_active(*raised, end->second);
  }
}

// A time as recorded (2026-03-01T14:05:09) as the printout shows it: ISO
// 8601 with milliseconds and offset in JSON, else as a person reads it.
std::string printed_time(const std::string& recorded, bool json) {
  const auto time = boost::posix_time::from_iso_extended_string(recorded);
  return json ? iso_time_text(time) : readable_time_text(time);
}

// The kind is seen from the recording: what only the replay has is "added", what it lacks is
// "missing". Only the half of the difference chosen by its alarm flag is read, as the other holds
// defaults.
Json::Value json_of(const Difference& difference) {
  Json::Value record;
  record["kind"] = difference.replayed ? "added" : "missing";
  record["event"] = difference.alarm ? "alarm" : "analog_report";
  record["time"] = printed_time(difference.time(), true);
  if (difference.alarm) {
    const AlarmRow& change = difference.change;
    record["device_id"] = change.device_id;
    record["id"] = change.id;
    record["alarm_id"] = change.alarm_id;
    record["name"] = change.name;
    record["text"] = change.text;
    record["level"] = change.level;
    record["state"] = change.raised ? "raised" : "cleared";
  } else {
    record["device_id"] = difference.report.device_id;
    record["alarm_id"] = difference.report.alarm_id;
    record["value"] = difference.report.value;
  }
  return record;
}

void print_alarm(const AlarmRow& change, std::ostream& out) {
  out << "alarm " << (change.raised ? "raised" : "cleared") << ": " << change.id << " "
      << change.alarm_id << " " << change.name << " \"" << change.text << "\" level "
      << change.level << '\n';
}

void print_report(const AnalogRow& report, std::ostream& out) {
  out << "analog report: " << report.alarm_id << " = " << report.value << '\n';
}

void print_difference(const Difference& difference, std::ostream& out) {
  out << printed_time(difference.time(), false) << "  unit "
      << (difference.alarm ? difference.change.device_id : difference.report.device_id) << "  "
      << (difference.replayed ? "only in the replay: " : "missing in the replay: ");
  if (difference.alarm)
    print_alarm(difference.change, out);
  else
    print_report(difference.report, out);
}

}  // namespace

// Handles one unit per call, leaving the rows of others alone. block_times must be ascending and
// written in the same form as the event times, since they are compared as text.
void move_to_cycles(Events& recorded, const std::vector<std::string>& block_times,
                    unsigned device_id) {
  const auto cycle_of = [&](std::string& time) {
    // upper_bound finds the first block later than the event, so the one before it is the latest
    // at or before it. With blocks at 14:05:00 and 14:05:05, an event at 14:05:07 moves to
    // 14:05:05, one at exactly 14:05:05 stays, and one at 14:04:59 has no earlier block and keeps
    // its time.
    const auto after = std::upper_bound(block_times.begin(), block_times.end(), time);
    if (after != block_times.begin()) time = *(after - 1);
  };
  for (auto& change : recorded.alarms)
    if (change.device_id == device_id) cycle_of(change.time);
  for (auto& report : recorded.reports)
    if (report.device_id == device_id) cycle_of(report.time);
}

Comparison compare(const Events& recorded, const Events& replayed, const LastCycles& ends) {
  Comparison comparison;
  add_differences(recorded, replayed, false, comparison.differences);
  add_differences(replayed, recorded, true, comparison.differences);
  // Being stable, the sort leaves missing rows ahead of added ones at the same time, in the order
  // they were appended above.
  std::stable_sort(comparison.differences.begin(), comparison.differences.end(),
                   [](const Difference& a, const Difference& b) { return a.time() < b.time(); });
  std::map<SummaryKey, AlarmSummary> summary;
  // Both passes fill the same map, so an alarm found on one side only still gets one entry, with
  // zeros for the other side.
  summarise(recorded.alarms, ends, false, summary);
  summarise(replayed.alarms, ends, true, summary);
  // The map's order makes the summary run by unit, then alarm id. The key can be dropped because
  // summarise stored both in the entry.
  for (auto& [key, entry] : summary) comparison.summary.push_back(std::move(entry));
  return comparison;
}

void print_comparison(const Comparison& comparison, bool json, std::ostream& out) {
  for (const auto& difference : comparison.differences) {
    if (json)
      out << json_line(json_of(difference)) << '\n';
    else
      print_difference(difference, out);
  }
  if (!json)
    out << comparison.differences.size()
        << (comparison.differences.size() == 1 ? " difference" : " differences") << '\n';
  for (const auto& entry : comparison.summary) {
    if (json) {
      Json::Value record;
      record["kind"] = "summary";
      record["device_id"] = entry.device_id;
      record["alarm_id"] = entry.alarm_id;
      record["raised_recorded"] = Json::Int64(entry.raised_recorded);
      record["raised_replayed"] = Json::Int64(entry.raised_replayed);
      record["active_seconds_recorded"] = entry.active_recorded_seconds;
      record["active_seconds_replayed"] = entry.active_replayed_seconds;
      out << json_line(record) << '\n';
    } else {
      out << "unit " << entry.device_id << "  " << entry.alarm_id << "  raised "
          << entry.raised_recorded << " recorded, " << entry.raised_replayed << " replayed; active "
          << entry.active_recorded_seconds << " s recorded, " << entry.active_replayed_seconds
          << " s replayed\n";
    }
  }
}

void print_events(const Events& events, bool json, std::ostream& out) {
  std::vector<Difference> all;
  for (const auto& change : events.alarms) all.push_back({true, true, change, {}});
  for (const auto& report : events.reports) all.push_back({true, false, {}, report});
  std::stable_sort(all.begin(), all.end(),
                   [](const Difference& a, const Difference& b) { return a.time() < b.time(); });
  for (const auto& event : all) {
    if (json) {
      Json::Value record = json_of(event);
      record.removeMember("kind");
      record["kind"] = event.alarm ? "alarm" : "analog_report";
      record.removeMember("event");
      out << json_line(record) << '\n';
      continue;
    }
    out << printed_time(event.time(), false) << "  unit "
        << (event.alarm ? event.change.device_id : event.report.device_id) << "  ";
    if (event.alarm)
      print_alarm(event.change, out);
    else
      print_report(event.report, out);
  }
}

}  // namespace controller
