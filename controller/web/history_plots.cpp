#include "controller/web/history_plots.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iterator>
#include <map>

#include "controller/outputs/history_readers.h"
#include "controller/web/html.h"
#include "controller/web/plot.h"

namespace controller::web {
namespace {

// Points more steps apart than this are a gap in the history, not joined.
constexpr double kGapSteps = 3;

// A row may fill all four labels and then has no nullptr at the end, so loops must stay within the
// array.
struct PlotRow {
  const char* title;
  const char* unit;
  const char* labels[4];  // main values, nullptr after the last
};

constexpr PlotRow kPlots[] = {
    {"Temperature",
     "°C",
     {"Return-air temperature", "Supply-air temperature", "Return-air temperature set point",
      "Supply-air temperature set point"}},
    {"Humidity",
     "%RH",
     {"Return-air humidity", "Supply-air humidity", "Humidity set point", nullptr}},
};

constexpr bool every_label_summarized() {
  for (const auto& plot : kPlots)
    for (const char* label : plot.labels)
      if (label != nullptr && history::summarized_index(label) == history::kSummarized)
        return false;
  return true;
}
static_assert(every_label_summarized(), "the history summarizes every plotted value");

// Counts from 1970 on the local clock, with no zone conversion. Row starts are compared with this
// directly, so they must be on the same scale.
double seconds_of(const LocalTime& time) {
  static const LocalTime epoch(boost::gregorian::date(1970, 1, 1));
  return static_cast<double>((time - epoch).total_milliseconds()) / 1000;
}

// The plots' series, one per label, empty.
std::vector<std::vector<PlotSeries>> empty_plots() {
  std::vector<std::vector<PlotSeries>> plots;
  for (const auto& plot : kPlots) {
    plots.emplace_back();
    for (const char* label : plot.labels)
      if (label != nullptr) plots.back().push_back({label, {}});
  }
  return plots;
}

// A point per step of the span from its summaries: the average of the
// values in it, and their minimum and maximum. A step without stored cycles
// leaves a gap, not a flat line.
std::vector<std::vector<PlotSeries>> series_of(const std::string& path, unsigned device_id,
                                               const LocalTime& from, const LocalTime& now,
                                               const PlotSpan& span) {
  HistorySummaries summaries(path);
  std::vector<history::StoredSummary> rows = summaries.Read(span.read, device_id, from, now);
  const history::StoredSummary tail = summaries.Unsummarized(device_id);
  const double from_s = seconds_of(from);
  // The newest cycles, not yet in a stored summary, are added so that the plot reaches them; a
  // tail from before the span is left out.
  if (!tail.summary.empty() && tail.start >= from_s) rows.push_back(tail);
  std::map<long, history::Summary> steps;
  // Rows are grouped by whole steps from the span's start. With steps of 720 s, a row starting
  // 1500 s in falls into step 2, whose point is drawn at the middle, 1800 s.
  for (const auto& row : rows)
    steps[static_cast<long>((static_cast<double>(row.start) - from_s) / span.step_seconds)].Merge(
        row.summary);
  auto plots = empty_plots();
  for (const auto& [step, summary] : steps) {
    const double time_s = from_s + (static_cast<double>(step) + 0.5) * span.step_seconds;
    for (auto& plot : plots)
      for (auto& series : plot) {
        const auto& value = summary.values[history::summarized_index(series.label)];
        // A step may have rows but no reading of this value; a point for it would draw a false
        // value.
        if (value.count > 0) series.points.push_back({time_s, value.mean, value.min, value.max});
      }
  }
  return plots;
}

}  // namespace

const PlotSpan& plot_span(const std::string& name) {
  for (const auto& span : kPlotSpans)
    if (name == span.name) return span;
  // An unknown name, such as one from a mistyped query, falls back to the hour instead of failing.
  return kPlotSpans[0];
}

std::string history_plots(const std::string& history_path, unsigned device_id, const PlotSpan& span,
                          const LocalTime& now) {
  const LocalTime from = now - boost::posix_time::seconds(span.seconds);
  const auto plots = series_of(history_path, device_id, from, now, span);
  std::string svg;
  for (std::size_t i = 0; i < std::size(kPlots); ++i) {
    const PlotFrame frame{std::string(kPlots[i].title) + ", " + span.title, kPlots[i].unit,
                          seconds_of(from), seconds_of(now),
                          kGapSteps * static_cast<double>(span.step_seconds)};
    svg += "<figure><figcaption>" + escape(frame.title) + "</figcaption>" +
           svg_plot(frame, plots[i]) + "</figure>";
  }
  return svg;
}

}  // namespace controller::web
