#include "simulator/line_timing.h"

namespace sim {

std::chrono::microseconds frame_time(const LineFormat& line, int bytes) {
  // in half characters, to keep the 3.5-character silence exact
  const long long half_characters = 2LL * bytes + 7;
  const long long bits = half_characters * bits_per_character(line);
  return std::chrono::microseconds(bits * 1'000'000 / (2LL * line.baud));
}

std::chrono::microseconds exchange_time(const LineFormat& line, int request_bytes,
                                        int reply_bytes) {
  return frame_time(line, request_bytes) + frame_time(line, reply_bytes);
}

}  // namespace sim
