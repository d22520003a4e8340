#pragma once
// Modbus frames as they travel: RTU frames (address, PDU, CRC) on a serial
// line and MBAP-headed frames over TCP. The unit cuts requests out of the
// bytes it receives with these, and wraps its answers in them.

#include <cstddef>
#include <cstdint>

#include "modbus/crc16.h"

namespace sim {

inline constexpr int kMaxPdu = 253;
inline constexpr int kMaxRtuFrame = 1 + kMaxPdu + 2;
inline constexpr int kMbapSize = 7;
inline constexpr int kMaxTcpFrame = kMbapSize + kMaxPdu;
inline constexpr std::uint8_t kBroadcast = 0;

using modbus::append_crc;
using modbus::crc16;
using modbus::crc_matches;

// How long the RTU request starting at `bytes` is, address and CRC included,
// once enough of it has arrived to tell: 0 while more bytes are needed.
// A function the unit does not know is taken as address, function and CRC.
std::size_t rtu_request_size(const std::uint8_t* bytes, std::size_t available);

// How long the TCP frame starting at `bytes` is, header included: 0 while
// its header has not arrived, -1 when the header cannot be a Modbus one.
long tcp_frame_size(const std::uint8_t* bytes, std::size_t available);

}  // namespace sim
