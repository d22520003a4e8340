#include "simulator/frames.h"

#include <array>

namespace sim {
namespace {

constexpr std::array<std::uint16_t, 256> crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::uint16_t crc = static_cast<std::uint16_t>(byte);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[byte] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = crc_table();

// The size of a request by its function: a fixed part after the function
// code, and for the writes of several points the bytes their count announces.
struct RequestShape {
  std::uint8_t function;
  int fixed;          // bytes after the function code
  int byte_count_at;  // where after the function code a byte count is, -1: none
};
constexpr RequestShape kShapes[] = {
    {1, 4, -1}, {2, 4, -1}, {3, 4, -1}, {4, 4, -1}, {5, 4, -1}, {6, 4, -1},
    {15, 5, 4}, {16, 5, 4}, {22, 6, -1}, {23, 9, 8},
};

}  // namespace

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF];
  return crc;
}

bool crc_matches(const std::uint8_t* frame, std::size_t size) {
  if (size < 3) return false;
  const std::uint16_t crc = crc16(frame, size - 2);
  return frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8);
}

std::size_t append_crc(std::uint8_t* frame, std::size_t size) {
  const std::uint16_t crc = crc16(frame, size);
  frame[size] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[size + 1] = static_cast<std::uint8_t>(crc >> 8);
  return size + 2;
}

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
