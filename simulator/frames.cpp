#include "simulator/frames.h"

#include <array>

#include "modbus/crc16.h"

namespace sim {
namespace {

// The size of a request by its function: a fixed part after the function
// code, and for the writes of several points the bytes their count announces.
struct RequestShape {
  std::uint8_t function;
  int fixed;          // bytes after the function code
  int byte_count_at;  // where after the function code a byte count is, -1: none
};
constexpr RequestShape kShapes[] = {
    {1, 4, -1}, {2, 4, -1}, {3, 4, -1}, {4, 4, -1},  {5, 4, -1},
    {6, 4, -1}, {15, 5, 4}, {16, 5, 4}, {22, 6, -1}, {23, 9, 8},
};

}  // namespace

std::size_t rtu_request_size(const std::uint8_t* bytes, std::size_t available) {
  if (available < 2) return 0;
  for (const auto& shape : kShapes) {
    if (shape.function != bytes[1]) continue;
    std::size_t size = 2 + static_cast<std::size_t>(shape.fixed) + 2;
    if (shape.byte_count_at >= 0) {
      const std::size_t at = 2 + static_cast<std::size_t>(shape.byte_count_at);
      if (available <= at) return 0;
      size += bytes[at];
    }
    return size;
  }
  return 4;
}

long tcp_frame_size(const std::uint8_t* bytes, std::size_t available) {
  if (available < kMbapSize) return 0;
  const int protocol = (bytes[2] << 8) | bytes[3];
  const int length = (bytes[4] << 8) | bytes[5];  // unit id and PDU
  if (protocol != 0 || length < 2 || length > kMaxPdu + 1) return -1;
  return 6 + length;
}

}  // namespace sim
