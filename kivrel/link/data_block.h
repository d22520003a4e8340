#pragma once
// The packed data block of one unit: device id, the polled area and the time
// stamp of the last completed cycle. Multi-byte values are in the machine's
// byte order.

#include <cstdint>
#include <cstring>

#include "host/velk_device.h"
#include "kivrel/link/register_map.h"

#pragma pack(push, 1)
struct Kivrel_Data_t {
  std::uint32_t device_id;
  unsigned char polled[kivrel::link::kTimeStampOffset - kivrel::link::kPolledAreaOffset];
  TTime time_stamp;
};
#pragma pack(pop)

static_assert(sizeof(Kivrel_Data_t) == 558);
static_assert(offsetof(Kivrel_Data_t, polled) == kivrel::link::kPolledAreaOffset);
static_assert(offsetof(Kivrel_Data_t, time_stamp) == kivrel::link::kTimeStampOffset);
static_assert(kivrel::link::kRecordSize == sizeof(Kivrel_Data_t));

namespace kivrel::link {

inline const unsigned char* bytes_of(const Kivrel_Data_t& data) {
  return reinterpret_cast<const unsigned char*>(&data);
}
inline unsigned char* bytes_of(Kivrel_Data_t& data) {
  return reinterpret_cast<unsigned char*>(&data);
}

// The stored value of a point: a bit's whole byte, or a register's 16-bit
// word read as unsigned.
inline std::uint16_t value_of(const Kivrel_Data_t& data, Point point) {
  const unsigned char* at = bytes_of(data) + point.offset;
  if (point.space == Space::Bit) return *at;
  std::uint16_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace kivrel::link
