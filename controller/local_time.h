#pragma once
// Local time in ISO 8601 with milliseconds and the offset from UTC, as the
// controller's log lines and trace records show it:
// 2026-03-01T14:05:09.042+01:00.

#include <chrono>
#include <string>

namespace controller {

std::string local_time_text(std::chrono::system_clock::time_point time);
// The same text appended to `out`.
void append_local_time_text(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace controller
