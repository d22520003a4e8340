#pragma once
// Numbers as the controller writes them in its outputs: the shortest text
// that reads back to the same number. A value that a single-precision number
// holds exactly, as the unit's readings and set points are, is written as the
// shortest text that reads back to that single-precision number: a set point
// of 24.3 is 24.3, not 24.299999237060547, the double it is held in.

#include <string>

namespace controller {

// Appends the finite `value` (0.001204453, 24.3, 1e-07, 250); a number that is
// not finite is the caller's to write in its output's form.
void append_shortest(std::string& out, double value);
std::string shortest_text(double value);

}  // namespace controller
