#pragma once
// The plots of a unit page: temperatures and humidities with their set
// points over the last hour, day or week, from the blocks the history holds.

#include <string>

#include "controller/outputs/sink.h"

namespace controller::web {

struct PlotSpan {
  const char* name;  // as in ?span=
  const char* title;
  double seconds;
};

inline constexpr PlotSpan kPlotSpans[] = {
    {"hour", "last hour", 3600},
    {"day", "last day", 86400},
    {"week", "last week", 7 * 86400},
};

// The span named, or the first (the hour) for any other name.
const PlotSpan& plot_span(const std::string& name);

// The unit's plots over the span that ends at `now`, as inline SVG.
// Throws std::runtime_error when the history cannot be read.
std::string history_plots(const std::string& history_path, unsigned device_id,
                          const PlotSpan& span, const LocalTime& now);

}  // namespace controller::web
