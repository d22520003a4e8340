#pragma once
// The CRC that ends every Modbus RTU frame, sent low byte first.

#include <array>
#include <cstddef>
#include <cstdint>

namespace modbus {

namespace detail {

constexpr std::array<std::uint16_t, 256> crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    auto crc = static_cast<std::uint16_t>(byte);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[byte] = crc;
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kCrcTable = crc_table();

}  // namespace detail

constexpr std::uint16_t crc16(const std::uint8_t* bytes, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrcTable[(crc ^ bytes[i]) & 0xFF]);
  return crc;
}

// Whether the frame's last two bytes are the CRC of those before them.
constexpr bool crc_matches(const std::uint8_t* frame, std::size_t size) {
  if (size < 3) return false;
  const std::uint16_t crc = crc16(frame, size - 2);
  return frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8);
}

// Appends the CRC of frame[0..size) at frame[size]; returns the new size.
inline std::size_t append_crc(std::uint8_t* frame, std::size_t size) {
  const std::uint16_t crc = crc16(frame, size);
  frame[size] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[size + 1] = static_cast<std::uint8_t>(crc >> 8);
  return size + 2;
}

namespace detail {
// Read 2 coils from 0 of unit 1, a frame whose CRC is well known.
inline constexpr std::uint8_t kKnownFrame[] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x02};
}  // namespace detail
static_assert(crc16(detail::kKnownFrame, sizeof detail::kKnownFrame) == 0xCBBD);

}  // namespace modbus
