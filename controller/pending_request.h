#pragma once
// The one request a device has issued and the line has yet to perform: kept
// by value, so issuing a request allocates nothing.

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

// The most registers one write multiple request carries.
inline constexpr int kMaxWrittenRegisters = 123;

struct PendingRequest {
  Function function = Function::ReadCoils;
  int address = 0;
  int count = 0;  // bits or registers; 1 for a single write
  int state = 0;  // the device's poll_state_ when it issued the request
  bool sendable = true;  // false: a value no 16-bit word can carry
  std::array<std::uint16_t, kMaxWrittenRegisters> words{};
};

// Bytes of the reply the device finds in its buffers.
inline unsigned reply_length(const PendingRequest& request) {
  switch (request.function) {
    case Function::ReadCoils: return static_cast<unsigned>(request.count);
    case Function::ReadHoldingRegisters: return 2u * static_cast<unsigned>(request.count);
    case Function::WriteSingleRegister: return 2u;
    case Function::WriteMultipleRegisters: return 4u;
  }
  return 0;
}

}  // namespace controller
