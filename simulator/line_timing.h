#pragma once
// How long frames take on a serial line: every character is a start bit, its
// data bits, a parity bit unless there is none, and its stop bits; every frame
// is followed by a silence of 3.5 characters.

#include <chrono>

namespace sim {

struct LineFormat {
  long baud = 9600;
  int data_bits = 8;
  char parity = 'N';  // N, E or O
  int stop_bits = 1;
};

constexpr int bits_per_character(const LineFormat& line) {
  return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
}

// One frame of `bytes` characters and the silence after it.
std::chrono::microseconds frame_time(const LineFormat& line, int bytes);

// A request and its reply, each with its silence.
std::chrono::microseconds exchange_time(const LineFormat& line, int request_bytes,
                                        int reply_bytes);

}  // namespace sim
