#pragma once
// What the Modbus TCP view serves of each unit: the bits (function 1) and
// registers (function 3) the poller reads, at the unit's own addresses, and
// a few registers of the controller's own about the unit, at addresses the
// unit does not have.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "kivrel/link/register_map.h"

namespace controller::modbus_view {

enum class StatusValue : std::uint8_t {
  Online,                 // 1 while the unit is online, 0 while it is offline
  SecondsSinceCycleHigh,  // seconds since the last completed cycle, high word
  SecondsSinceCycleLow,   //   and low word; 0xffff 0xffff: none yet
  ActiveAlarms,           // alarms raised and not yet cleared
};

struct StatusRegister {
  std::uint16_t address;
  StatusValue value;
};

inline constexpr StatusRegister kStatusRegisters[] = {
    {9001, StatusValue::Online},
    {9002, StatusValue::SecondsSinceCycleHigh},
    {9003, StatusValue::SecondsSinceCycleLow},
    {9004, StatusValue::ActiveAlarms},
};

inline constexpr std::uint16_t kFirstStatusRegister = kStatusRegisters[0].address;
inline constexpr std::size_t kStatusRegisterCount = std::size(kStatusRegisters);

// The address of the polled block holding bit or register `address`, or
// nullptr for one no block polls.
constexpr const kivrel::link::PolledBlock* polled_block(kivrel::link::Space space, int address) {
  for (const auto& block : kivrel::link::kPolledBlocks)
    if (block.space == space && address >= block.first && address < block.first + block.count)
      return &block;
  return nullptr;
}

constexpr bool is_status_register(int address) {
  return address >= kFirstStatusRegister &&
         address < kFirstStatusRegister + static_cast<int>(kStatusRegisterCount);
}

// The lowest and one past the highest address served in a space: the span a
// reply is built in.
constexpr int lowest_address(kivrel::link::Space space) {
  int lowest = 0x10000;
  for (const auto& block : kivrel::link::kPolledBlocks)
    if (block.space == space && block.first < lowest) lowest = block.first;
  return lowest;
}
constexpr int past_highest_address(kivrel::link::Space space) {
  int past = space == kivrel::link::Space::Register
                 ? kFirstStatusRegister + static_cast<int>(kStatusRegisterCount)
                 : 0;
  for (const auto& block : kivrel::link::kPolledBlocks)
    if (block.space == space && block.first + block.count > past) past = block.first + block.count;
  return past;
}

namespace detail {
constexpr bool status_registers_follow_each_other() {
  for (std::size_t i = 0; i < kStatusRegisterCount; ++i)
    if (kStatusRegisters[i].address != kFirstStatusRegister + i ||
        static_cast<std::size_t>(kStatusRegisters[i].value) != i)
      return false;
  return true;
}
constexpr bool status_registers_are_not_polled() {
  for (const auto& status : kStatusRegisters)
    if (polled_block(kivrel::link::Space::Register, status.address) != nullptr) return false;
  return true;
}
}  // namespace detail
static_assert(detail::status_registers_follow_each_other());
static_assert(detail::status_registers_are_not_polled());
static_assert(lowest_address(kivrel::link::Space::Register) == 3501 &&
              past_highest_address(kivrel::link::Space::Register) == 9005);

}  // namespace controller::modbus_view
