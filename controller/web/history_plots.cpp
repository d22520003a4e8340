#include "controller/web/history_plots.h"

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <iterator>

#include "controller/control/main_values.h"
#include "controller/outputs/history_readers.h"
#include "controller/web/html.h"
#include "controller/web/plot.h"
#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/snapshot.h"

namespace controller::web {
namespace {

// Points per plot: each is the block stored last at its time.
constexpr int kPoints = 120;
// Points more steps apart than this are a gap in the history, not joined.
constexpr double kGapSteps = 3;

struct PlotRow {
  const char* title;
  const char* unit;
  const char* labels[4];  // main values, nullptr after the last
};

constexpr PlotRow kPlots[] = {
    {"Temperature", "°C",
     {"Return-air temperature", "Supply-air temperature", "Return-air temperature set point",
      "Supply-air temperature set point"}},
    {"Humidity", "%RH", {"Return-air humidity", "Supply-air humidity", "Humidity set point", nullptr}},
};

double seconds_of(const LocalTime& time) {
  static const LocalTime epoch(boost::gregorian::date(1970, 1, 1));
  return static_cast<double>((time - epoch).total_milliseconds()) / 1000;
}

double seconds_of(const TTime& stamp) {
  const boost::gregorian::date day(stamp.year, stamp.month, stamp.day);
  return seconds_of(LocalTime(day, boost::posix_time::hours(stamp.hour) +
                                       boost::posix_time::minutes(stamp.minute) +
                                       boost::posix_time::seconds(stamp.second)));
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

void add_block(const std::string& block, std::vector<std::vector<PlotSeries>>& plots) {
  Kivrel_Data_t data;
  std::memcpy(&data, block.data(), sizeof data);
  const double time_s = seconds_of(data.time_stamp);
  Json::Value document;
  kivrel::snapshot::write_rows(data, document);
  const std::vector<MainValue> values = main_values(document);
  for (auto& plot : plots)
    for (auto& series : plot)
      for (const auto& value : values)
        if (value.label == series.label && value.raw.isNumeric() &&
            (series.points.empty() || series.points.back().time_s < time_s))
          series.points.push_back({time_s, value.raw.asDouble()});
}

// At evenly spaced times of the span, the block stored last by then, each
// block once: a unit that stopped leaves a gap, not a flat line.
std::vector<std::vector<PlotSeries>> series_of(const std::string& path, unsigned device_id,
                                               const LocalTime& from, const PlotSpan& span) {
  auto plots = empty_plots();
  const long step_ms = static_cast<long>(span.seconds * 1000 / kPoints);
  for (int i = 1; i <= kPoints; ++i) {
    const LocalTime at = from + boost::posix_time::milliseconds(step_ms * i);
    const auto block = stored_block(path, device_id, at);
    if (block && block->size() == sizeof(Kivrel_Data_t)) add_block(*block, plots);
  }
  return plots;
}

}  // namespace

const PlotSpan& plot_span(const std::string& name) {
  for (const auto& span : kPlotSpans)
    if (name == span.name) return span;
  return kPlotSpans[0];
}

std::string history_plots(const std::string& history_path, unsigned device_id,
                          const PlotSpan& span, const LocalTime& now) {
  const LocalTime from = now - boost::posix_time::seconds(static_cast<long>(span.seconds));
  const auto plots = series_of(history_path, device_id, from, span);
  std::string svg;
  for (std::size_t i = 0; i < std::size(kPlots); ++i) {
    const PlotFrame frame{std::string(kPlots[i].title) + ", " + span.title, kPlots[i].unit,
                          seconds_of(from), seconds_of(now), kGapSteps * span.seconds / kPoints};
    svg += "<figure><figcaption>" + escape(frame.title) + "</figcaption>" +
           svg_plot(frame, plots[i]) + "</figure>";
  }
  return svg;
}

}  // namespace controller::web
