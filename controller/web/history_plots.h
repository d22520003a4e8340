#pragma once
// The plots of a unit page: temperatures and humidities with their set
// points over the last hour, day, week, month or year, from the history's
// summaries of its blocks: the average of each point's time, and the band
// from its minimum to its maximum.

#include <string>

#include "controller/outputs/history_summary.h"
#include "controller/outputs/sink.h"

namespace controller::web {

struct PlotSpan {
  const char* name;  // as in ?span=
  const char* title;
  long seconds;
  history::Resolution read;  // the summaries it is drawn from
  long step_seconds;         // between its points: a whole number of those summaries
};

inline constexpr PlotSpan kPlotSpans[] = {
    {"hour", "last hour", 3600, history::Resolution::kMinute, 60},
    {"day", "last day", 86400, history::Resolution::kMinute, 720},
    {"week", "last week", 7 * 86400, history::Resolution::kHour, 3600},
    {"month", "last month", 30 * 86400, history::Resolution::kHour, 6 * 3600},
    {"year", "last year", 365 * 86400, history::Resolution::kHour, 3 * 86400},
};

constexpr bool steps_fit_their_summaries() {
  for (const auto& span : kPlotSpans)
    if (span.step_seconds % history::seconds_of(span.read) != 0 ||
        span.seconds / span.step_seconds > 200)
      return false;
  return true;
}
static_assert(steps_fit_their_summaries(), "each point a whole number of summaries, 200 at most");

// The span named, or the first (the hour) for any other name.
const PlotSpan& plot_span(const std::string& name);

// The unit's plots over the span that ends at `now`, as inline SVG.
// Throws std::runtime_error when the history cannot be read.
std::string history_plots(const std::string& history_path, unsigned device_id, const PlotSpan& span,
                          const LocalTime& now);

}  // namespace controller::web
