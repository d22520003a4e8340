#include "controller/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace controller {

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
  if (millis < 0) {
    millis += 1000;
    t -= 1;
  }
  std::tm local{};
  localtime_r(&t, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  const long shown = std::labs(offset_minutes);
  char text[96];
  const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis), offset_minutes < 0 ? '-' : '+', shown / 60,
                shown % 60);
  out.append(text, static_cast<std::size_t>(length));
}

}  // namespace controller
