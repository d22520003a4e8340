#pragma once
// The controller's own messages: single lines on standard error, never mixed
// with what the devices print on standard output, and never interleaved
// between the threads of several lines.

#include <string>

namespace controller {

void report(const std::string& line);

}  // namespace controller
