/*
 * Counts each unit's cycles by the events' times and logs the sums once an hour has passed. Both
 * handlers fetch their counters through HourOf, which may write the summary and start afresh
 * first, so the event that ends an hour is counted in the next one.
 */
#include "controller/outputs/cycle_journal.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>

#include "controller/log.h"

namespace controller {

CycleJournal::Hour& CycleJournal::HourOf(unsigned device_id, const LocalTime& time) {
  const auto [found, added] = hours_.try_emplace(device_id);
  Hour& hour = found->second;
  // When the clock went back the hour starts again at the earlier time, but the counts so far are
  // kept.
  if (added || hour.began.is_special() || time < hour.began) {
    hour.began = time;
    return hour;
  }
  // The summary waits for an event: a unit that sends none gets no line.
  if (time - hour.began < boost::posix_time::seconds(kSummarySeconds)) return hour;
  log::info("unit " + std::to_string(device_id) + ": in the last hour " +
            std::to_string(hour.completed) + " cycles completed, " + std::to_string(hour.failed) +
            " failed, " + std::to_string(hour.retried) + " requests sent again");
  hour = Hour{time};
  return hour;
}

void CycleJournal::OnCycleCompleted(const CycleCompleted& event) {
  if (event.cycle == 0) return;
  Hour& hour = HourOf(event.device_id, event.time);
  hour.completed += 1;
  hour.retried += event.requests_retried;
  // Spares the formatting when the line would not be shown.
  if (!log::enabled(log::Level::Debug)) return;
  char status[160];
  std::snprintf(status, sizeof status, "cycle %lld done in %g s, %zu active alarms%s", event.cycle,
                event.seconds, event.active_alarms,
                event.not_stored ? ", not stored: the history is not being written" : "");
  line_ = "unit " + std::to_string(event.device_id) + ": " + status;
  log::debug(line_);
}

void CycleJournal::OnCycleFailed(const CycleFailed& event) {
  Hour& hour = HourOf(event.device_id, event.time);
  hour.failed += 1;
  hour.retried += event.requests_retried;
}

}  // namespace controller
