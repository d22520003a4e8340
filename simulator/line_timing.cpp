/*
 * Adds up the line time of a request and its reply, silences included.
 */
#include "simulator/line_timing.h"

namespace sim {

std::chrono::microseconds exchange_time(const LineFormat& line, int request_bytes,
                                        int reply_bytes) {
  return frame_time(line, request_bytes) + frame_time(line, reply_bytes);
}

}  // namespace sim
