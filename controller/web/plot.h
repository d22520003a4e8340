#pragma once
// Time plots drawn as inline SVG: a frame with the value axis in its unit,
// the time axis in local clock times or dates, a line per series, and a
// legend after it. No outside assets: the page stays whole without a network.

#include <cmath>
#include <string>
#include <vector>

namespace controller::web {

struct PlotPoint {
  double time_s;  // seconds since the epoch, local time
  double value;
  // The values the point stands for, from and to, drawn as a band around
  // the line; NaN: the point is one value.
  double low = NAN;
  double high = NAN;
};

struct PlotSeries {
  std::string label;
  std::vector<PlotPoint> points;
};

struct PlotFrame {
  std::string title;
  std::string unit;  // of the values, shown on the value axis
  double from_s = 0;
  double to_s = 0;
  // Points further apart than this are not joined: the unit stored nothing
  // between them. 0: all are joined.
  double gap_s = 0;
};

// The plot's SVG element and its legend.
std::string svg_plot(const PlotFrame& frame, const std::vector<PlotSeries>& series);

// Evenly spaced round values covering low..high, about `wanted` of them.
std::vector<double> value_ticks(double low, double high, int wanted);

}  // namespace controller::web
