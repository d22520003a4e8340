/*
 * Turns clock points and zoneless local times into text or UTC seconds. Both ISO forms fill a
 * Fields and end in append_iso; a clock point gets its offset straight from localtime_r, while a
 * ptime carries no zone and has its offset looked up through utc_offset_seconds. The two text
 * functions for a ptime answer special values before converting; unix_seconds expects a real time
 * from its caller.
 */
#include "controller/local_time.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace controller {

namespace {

struct Fields {
  std::tm local;
  int millis;
  long offset_seconds;
};

void append_iso(std::string& out, const Fields& time) {
  const long offset_minutes = time.offset_seconds / 60;
  // The sign is printed on its own, so the parts must be positive: -12600 seconds are -210
  // minutes, shown as "-03:30".
  const long shown = std::labs(offset_minutes);
  const std::tm& local = time.local;
  char text[96];
  const int length = std::snprintf(
      text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, time.millis,
      offset_minutes < 0 ? '-' : '+', shown / 60, shown % 60);
  out.append(text, static_cast<std::size_t>(length));
}

long offset_at(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local.tm_gmtoff;
}

// The offset from UTC of the local time `fields`, as mktime finds it, which
// looks at the time zone's file on every call. Where the offset is the same
// a day before and after, the local time has that offset and no other.
long utc_offset_seconds(std::tm fields) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  // Reading local fields as UTC misses the true instant by the offset itself, which is less than a
  // day, so the two probes below enclose that instant.
  const std::time_t as_utc = timegm(&fields);
  const long offset = offset_at(as_utc);
  if (offset_at(as_utc - kDay) == offset && offset_at(as_utc + kDay) == offset) return offset;
  // timegm has left tm_isdst at 0; -1 makes mktime work out for itself whether summer time
  // applies.
  fields.tm_isdst = -1;
  std::mktime(&fields);
  return fields.tm_gmtoff;
}

int millis_of(const boost::posix_time::ptime& time) {
  return static_cast<int>(time.time_of_day().total_milliseconds() % 1000);
}

}  // namespace

std::string local_time_text(std::chrono::system_clock::time_point time) {
  std::string text;
  append_local_time_text(text, time);
  return text;
}

void append_local_time_text(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto whole = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - whole).count();
  std::time_t t = whole.count();
  // duration_cast truncates towards zero, so a time 0.25 seconds before 1970 gives 0 and -250,
  // turned here into second -1 and 750 milliseconds.
  if (millis < 0) {
    millis += 1000;
    t -= 1;
  }
  Fields fields{};
  localtime_r(&t, &fields.local);
  fields.millis = static_cast<int>(millis);
  fields.offset_seconds = fields.local.tm_gmtoff;
  append_iso(out, fields);
}

std::string iso_time_text(const boost::posix_time::ptime& time) {
  if (time.is_special()) return "";
  Fields fields{boost::posix_time::to_tm(time), millis_of(time), 0};
  fields.offset_seconds = utc_offset_seconds(fields.local);
  std::string text;
  append_iso(text, fields);
  return text;
}

double unix_seconds(const boost::posix_time::ptime& time) {
  std::tm fields = boost::posix_time::to_tm(time);
  const long offset = utc_offset_seconds(fields);
  // Local time is UTC plus the offset, hence the subtraction: 14:05:09.042 at +01:00 counts as
  // 13:05:09 UTC plus 0.042.
  return static_cast<double>(timegm(&fields) - offset) + millis_of(time) / 1000.0;
}

std::string readable_time_text(const boost::posix_time::ptime& time) {
  if (time.is_special()) return "-";
  const std::tm fields = boost::posix_time::to_tm(time);
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                                   fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                                   fields.tm_hour, fields.tm_min, fields.tm_sec);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace controller
