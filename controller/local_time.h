#pragma once
// The controller's two forms of a time. Machine-readable outputs (log lines,
// trace records, the status file, --json printouts, /api/*, the control
// socket's replies, MQTT) write local time in ISO 8601 with milliseconds and
// the offset from UTC: 2026-03-01T14:05:09.042+01:00. Pages and text
// printouts show the local time for a person: 2026-03-01 14:05:09.

#include <boost/date_time/posix_time/ptime.hpp>
#include <chrono>
#include <string>

namespace controller {

std::string local_time_text(std::chrono::system_clock::time_point time);
// The same text appended to `out`.
void append_local_time_text(std::string& out, std::chrono::system_clock::time_point time);

// A local time as the poller and the unit's clock give it, with the offset
// the system's time zone has at that time; empty for a time not known.
std::string iso_time_text(const boost::posix_time::ptime& time);

// Seconds since 1970 in UTC, to the millisecond, of a local time.
double unix_seconds(const boost::posix_time::ptime& time);

// The form a person reads; "-" for a time not known.
std::string readable_time_text(const boost::posix_time::ptime& time);

}  // namespace controller
