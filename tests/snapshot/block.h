#pragma once
// Writing a value into a data block at a polled point, as the polling steps
// leave it there.

#include <cstdint>
#include <cstring>

#include "kivrel/link/data_block.h"

namespace test_blocks {

inline void store(Kivrel_Data_t& data, kivrel::link::Point point, std::uint16_t value) {
  unsigned char* at = kivrel::link::bytes_of(data) + point.offset;
  if (point.space == kivrel::link::Space::Bit) {
    *at = static_cast<unsigned char>(value);
  } else {
    std::memcpy(at, &value, sizeof value);
  }
}

}  // namespace test_blocks
