#include "controller/web/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <sstream>

#include "controller/web/html.h"

namespace controller::web {
namespace {

// In units of the SVG's viewBox. The margins leave a plotting area 720 - 56 - 24 = 640 wide and
// 260 - 24 - 30 = 206 high.
constexpr double kWidth = 720;
constexpr double kHeight = 260;
constexpr double kLeft = 56;
constexpr double kRight = 24;  // room for the last time label
constexpr double kTop = 24;
constexpr double kBottom = 30;
// Series with fewer points also show each point, so that a first one shows.
constexpr std::size_t kDottedBelow = 30;
// lines() and legend() pick by the same index modulo the array's size, so their colours agree; a
// sixth series takes the first colour again.
constexpr const char* kColours[] = {"#c0392b", "#2471a3", "#7d8c8d", "#27ae60", "#8e44ad"};

// Time-axis steps, shortest first; a plot takes the first that gives no more
// than about eight labels.
struct TimeStep {
  double seconds;
  const char* format;  // strftime, of the local time
};
// Must stay in ascending order, as time_axis takes the first that fits. A span of 24 h is 86400 s:
// hourly steps make 24, three-hourly ones 8, so three hours is taken.
constexpr TimeStep kTimeSteps[] = {
    // clang-format off
    {60, "%H:%M"},     {300, "%H:%M"},    {600, "%H:%M"},       {1800, "%H:%M"},
    {3600, "%H:%M"},   {3 * 3600, "%H:%M"}, {6 * 3600, "%H:%M"}, {86400, "%m-%d"},
    {2 * 86400, "%m-%d"},
    // clang-format on
};

std::string number(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

int decimals_of(double step) {
  return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
}

std::string clock_text(double time_s, const char* format) {
  const std::time_t whole = static_cast<std::time_t>(time_s);
  std::tm parts{};
  gmtime_r(&whole, &parts);  // the times are local already
  // Room for 15 characters. strftime leaves the contents unspecified when the text does not fit,
  // so a longer format needs a larger buffer.
  char text[16];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// A linear map to drawing units: x goes from 56 at `from` to 696 at `to`. SVG's y grows downwards,
// so low lands at 230 and high at 24. It needs to != from and high != low, which svg_plot sees to;
// what lies outside the range is not clamped.
struct Scale {
  double from, to, low, high;
  double x(double time_s) const {
    return kLeft + (time_s - from) / (to - from) * (kWidth - kLeft - kRight);
  }
  double y(double value) const {
    return kHeight - kBottom - (value - low) / (high - low) * (kHeight - kTop - kBottom);
  }
};

void value_range(const std::vector<PlotSeries>& series, double& low, double& high) {
  low = INFINITY;
  high = -INFINITY;
  for (const auto& one : series)
    for (const auto& point : one.points) {
      low = std::min({low, point.value, std::isnan(point.low) ? point.value : point.low});
      high = std::max({high, point.value, std::isnan(point.high) ? point.value : point.high});
    }
  if (!(low <= high)) low = 0, high = 1;
  if (high - low < 1) {
    const double middle = (low + high) / 2;
    low = middle - 0.5, high = middle + 0.5;
  }
}

void value_axis(std::ostringstream& svg, const Scale& scale, const std::vector<double>& ticks,
                const std::string& unit) {
  const int decimals = ticks.size() > 1 ? decimals_of(ticks[1] - ticks[0]) : 0;
  for (const double tick : ticks) {
    // The label goes 4 units lower than its line, as y places a text's baseline and not its
    // middle.
    const double y = scale.y(tick);
    svg << "<line class=\"grid\" x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\""
        << number(y, 1) << "\" y2=\"" << number(y, 1) << "\"/>"
        << "<text class=\"tick\" x=\"" << kLeft - 6 << "\" y=\"" << number(y + 4, 1)
        << "\" text-anchor=\"end\">" << number(tick, decimals) << "</text>";
  }
  svg << "<text class=\"unit\" x=\"" << kLeft - 6 << "\" y=\"" << kTop - 8
      << "\" text-anchor=\"end\">" << escape(unit) << "</text>";
}

void time_axis(std::ostringstream& svg, const Scale& scale) {
  const double span = scale.to - scale.from;
  // Kept when no step fits: a span above 16 days gets more than eight steps of two days.
  const TimeStep* step = &kTimeSteps[std::size(kTimeSteps) - 1];
  for (const auto& candidate : kTimeSteps)
    if (span / candidate.seconds <= 8) {
      step = &candidate;
      break;
    }
  // Starts at the first whole multiple of the step in the span. The times are local seconds since
  // the epoch, so these multiples fall on full local hours or midnights.
  for (double tick = std::ceil(scale.from / step->seconds) * step->seconds; tick <= scale.to;
       tick += step->seconds) {
    const double x = scale.x(tick);
    svg << "<line class=\"grid\" x1=\"" << number(x, 1) << "\" x2=\"" << number(x, 1) << "\" y1=\""
        << kTop << "\" y2=\"" << kHeight - kBottom << "\"/>"
        << "<text class=\"tick\" x=\"" << number(x, 1) << "\" y=\"" << kHeight - kBottom + 16
        << "\" text-anchor=\"middle\">" << clock_text(tick, step->format) << "</text>";
  }
}

void dot(std::ostringstream& svg, const Scale& scale, const PlotPoint& point, const char* colour) {
  svg << "<circle r=\"2.5\" fill=\"" << colour << "\" cx=\"" << number(scale.x(point.time_s), 1)
      << "\" cy=\"" << number(scale.y(point.value), 1) << "\"/>";
}

// The band from the run's lows to its highs, where its points have them.
void band(std::ostringstream& svg, const Scale& scale, const std::vector<PlotPoint>& points,
          std::size_t first, std::size_t end, const char* colour) {
  // One missing bound drops the band of the whole run, as the outline needs both at each point.
  for (std::size_t i = first; i < end; ++i)
    if (std::isnan(points[i].low) || std::isnan(points[i].high)) return;
  svg << "<polygon class=\"band\" fill=\"" << colour << "\" fill-opacity=\"0.18\" points=\"";
  for (std::size_t i = first; i < end; ++i)
    svg << number(scale.x(points[i].time_s), 1) << "," << number(scale.y(points[i].high), 1) << " ";
  // Back along the lows from right to left, to close the outline. The test comes before the
  // decrement, so the unsigned index stops at first without wrapping below zero.
  for (std::size_t i = end; i-- > first;)
    svg << number(scale.x(points[i].time_s), 1) << "," << number(scale.y(points[i].low), 1) << " ";
  svg << "\"/>";
}

// A polyline per run of points no further apart than the frame's gap; dots
// as well where there are few points, or a run of one.
void line(std::ostringstream& svg, const Scale& scale, const PlotFrame& frame,
          const std::vector<PlotPoint>& points, const char* colour) {
  const bool dotted = points.size() < kDottedBelow;
  for (std::size_t first = 0; first < points.size();) {
    std::size_t end = first + 1;
    while (end < points.size() &&
           (frame.gap_s <= 0 || points[end].time_s - points[end - 1].time_s <= frame.gap_s))
      ++end;
    band(svg, scale, points, first, end, colour);
    svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.8\" points=\"";
    for (std::size_t i = first; i < end; ++i)
      svg << number(scale.x(points[i].time_s), 1) << "," << number(scale.y(points[i].value), 1)
          << " ";
    svg << "\"/>";
    if (dotted || end - first == 1)
      for (std::size_t i = first; i < end; ++i) dot(svg, scale, points[i], colour);
    first = end;
  }
}

void lines(std::ostringstream& svg, const Scale& scale, const PlotFrame& frame,
           const std::vector<PlotSeries>& series) {
  for (std::size_t i = 0; i < series.size(); ++i)
    line(svg, scale, frame, series[i].points, kColours[i % std::size(kColours)]);
}

// Below the plot, in HTML, so that it wraps on a narrow screen.
void legend(std::ostringstream& html, const std::vector<PlotSeries>& series) {
  html << "<div class=\"legend\">";
  for (std::size_t i = 0; i < series.size(); ++i)
    html << "<span><i style=\"background:" << kColours[i % std::size(kColours)] << "\"></i>"
         << escape(series[i].label) << "</span>";
  html << "</div>";
}

}  // namespace

// Takes the smallest of 1, 2, 5 or 10 times a power of ten that is no less than the rough step.
// For 18 to 25 with 5 wanted, rough is 1.4, power 1 and step 2, which gives 18, 20, 22 and 24.
// high must be above low, or the logarithm is not finite.
std::vector<double> value_ticks(double low, double high, int wanted) {
  const double rough = (high - low) / std::max(1, wanted);
  const double power = std::pow(10, std::floor(std::log10(rough)));
  double step = power;
  for (const double factor : {1.0, 2.0, 5.0, 10.0})
    if (factor * power >= rough) {
      step = factor * power;
      break;
    }
  std::vector<double> ticks;
  // The billionth of a step allows for rounding that adds up in tick += step and could drop the
  // last tick. A tick that close to zero becomes 0, so that its label is not "-0".
  for (double tick = std::floor(low / step) * step; tick <= high + step * 1e-9; tick += step)
    if (tick >= low - step * 1e-9) ticks.push_back(std::abs(tick) < step * 1e-9 ? 0 : tick);
  return ticks;
}

std::string svg_plot(const PlotFrame& frame, const std::vector<PlotSeries>& series) {
  double low = 0, high = 0;
  value_range(series, low, high);
  const std::vector<double> inner = value_ticks(low, high, 5);
  const double step = inner.size() > 1 ? inner[1] - inner[0] : 1;
  // Out to round values, with a little room, so that no line runs along the frame.
  const double room = step / 5;
  low = std::floor((low - room) / step) * step;
  high = std::ceil((high + room) / step) * step;
  std::vector<double> ticks;
  for (double tick = low; tick <= high + step * 1e-9; tick += step)
    ticks.push_back(std::abs(tick) < step * 1e-9 ? 0 : tick);
  const Scale scale{frame.from_s, frame.to_s > frame.from_s ? frame.to_s : frame.from_s + 1, low,
                    high};
  std::ostringstream svg;
  svg << "<svg class=\"plot\" viewBox=\"0 0 " << kWidth << " " << kHeight
      << "\" role=\"img\" aria-label=\"" << escape(frame.title) << "\">"
      << "<rect class=\"frame\" x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\""
      << kWidth - kLeft - kRight << "\" height=\"" << kHeight - kTop - kBottom << "\"/>";
  value_axis(svg, scale, ticks, frame.unit);
  time_axis(svg, scale);
  lines(svg, scale, frame, series);
  bool empty = true;
  for (const auto& one : series) empty = empty && one.points.empty();
  if (empty)
    svg << "<text class=\"empty\" x=\"" << kWidth / 2 << "\" y=\"" << kHeight / 2
        << "\" text-anchor=\"middle\">no stored cycles in this time</text>";
  svg << "</svg>";
  legend(svg, series);
  return svg.str();
}

}  // namespace controller::web
