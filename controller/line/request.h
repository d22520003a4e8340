#pragma once
// One Modbus request as a line carries it: kept by value, so issuing a
// request allocates nothing.

#include <array>
#include <cstdint>

#include "host/velk_device.h"

namespace controller {

enum class Function : std::uint8_t {
  ReadCoils = 1,
  ReadHoldingRegisters = 3,
  WriteSingleRegister = 6,
  WriteMultipleRegisters = 16,
};

inline constexpr int kMaxWrittenRegisters = static_cast<int>(SPModbus::kMaxWriteRegisters);

struct Request {
  Function function = Function::ReadCoils;
  int address = 0;
  int count = 0;         // bits or registers; 1 for a single write
  bool sendable = true;  // false: a value no 16-bit word can carry
  std::array<std::uint16_t, kMaxWrittenRegisters> words{};
};

inline bool is_read(Function function) {
  return function == Function::ReadCoils || function == Function::ReadHoldingRegisters;
}

// Words of the reply a device finds in its register buffer: the registers
// read, the value a single write echoed, or 16 and the count a multiple write
// echoed.
inline int reply_words(const Request& request) {
  switch (request.function) {
    case Function::ReadCoils: return 0;
    case Function::ReadHoldingRegisters: return request.count;
    case Function::WriteSingleRegister: return 1;
    case Function::WriteMultipleRegisters: return 2;
  }
  return 0;
}

// Bytes of the reply the device finds in its buffers.
inline unsigned reply_length(const Request& request) {
  return request.function == Function::ReadCoils ? static_cast<unsigned>(request.count)
                                                 : 2u * static_cast<unsigned>(reply_words(request));
}

}  // namespace controller
