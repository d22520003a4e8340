#pragma once
// How long characters and silences last on a Modbus serial line, for the
// controller's own waits and for the simulator's pacing alike. A character is
// a start bit, its data bits, a parity bit unless there is none, and its stop
// bits. A frame ends after a silence of 3.5 characters; above 19,200 baud it
// is fixed at 1.75 ms, as the line rules require, since counting in
// characters would ask more of a unit's timers than they can do. (The rules'
// 1.5 characters, or 0.75 ms, within a frame are kept by neither side: a
// pseudo-terminal, a TCP connection or a USB adapter hands bytes over in
// chunks, with gaps of their own.)

#include <chrono>

namespace modbus {

struct CharacterFormat {
  long baud = 9600;
  int data_bits = 8;
  char parity = 'N';  // N, E or O
  int stop_bits = 1;
};

constexpr int bits_per_character(const CharacterFormat& format) {
  return 1 + format.data_bits + (format.parity == 'N' ? 0 : 1) + format.stop_bits;
}

// Above this speed the silences no longer follow the character time.
inline constexpr long kFixedSilencesAbove = 19200;
inline constexpr std::chrono::microseconds kFixedFrameSilence{1750};

// half_characters characters' time, in halves so that 3.5 and 1.5 are exact.
constexpr std::chrono::microseconds half_characters(const CharacterFormat& format,
                                                    long long halves) {
  return std::chrono::microseconds(halves * bits_per_character(format) * 1'000'000 /
                                   (2LL * format.baud));
}

constexpr std::chrono::microseconds characters(const CharacterFormat& format, long long count) {
  return half_characters(format, 2 * count);
}

// The silence that ends a frame and must pass before the next one starts.
constexpr std::chrono::microseconds frame_silence(const CharacterFormat& format) {
  return format.baud > kFixedSilencesAbove ? kFixedFrameSilence : half_characters(format, 7);
}

// A frame of `bytes` characters and the silence after it.
constexpr std::chrono::microseconds frame_time(const CharacterFormat& format, long long bytes) {
  return format.baud > kFixedSilencesAbove ? characters(format, bytes) + kFixedFrameSilence
                                           : half_characters(format, 2 * bytes + 7);
}

static_assert(frame_silence({9600, 8, 'N', 1}).count() == 3645);
static_assert(frame_silence({19200, 8, 'N', 1}).count() == 1822);
static_assert(frame_silence({38400, 8, 'N', 1}) == kFixedFrameSilence);
static_assert(frame_silence({9600, 8, 'E', 1}).count() == 4010);

}  // namespace modbus
