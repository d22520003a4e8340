#pragma once
// How the Modbus TCP view answers one request for one unit: the values of
// its last completed cycle, the controller's status registers, or the
// exception a gateway gives.

#include <modbus.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "controller/control/named_command.h"
#include "controller/line/request.h"
#include "kivrel/link/data_block.h"

namespace controller::modbus_view {

// The functions the view answers: the unit's own reads and writes, and the
// writes of bits, which it refuses.
inline constexpr int kReadBits = static_cast<int>(Function::ReadCoils);
inline constexpr int kReadRegisters = static_cast<int>(Function::ReadHoldingRegisters);
inline constexpr int kWriteRegister = static_cast<int>(Function::WriteSingleRegister);
inline constexpr int kWriteRegisters = static_cast<int>(Function::WriteMultipleRegisters);
inline constexpr int kWriteBit = 5;
inline constexpr int kWriteBits = 15;

enum class Exception : std::uint8_t {
  None = 0,
  IllegalFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION,
  IllegalDataAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
  IllegalDataValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
  DeviceFailure = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE,
  NoSuchUnit = MODBUS_EXCEPTION_GATEWAY_PATH,    // no unit has that unit id
  UnitSilent = MODBUS_EXCEPTION_GATEWAY_TARGET,  // offline, or no cycle completed yet
};

// What is known of a unit when a request for it comes.
struct UnitState {
  bool online = false;
  bool has_block = false;
  Kivrel_Data_t block{};
  std::optional<long long> seconds_since_cycle;  // none: no cycle completed yet
  long long active_alarms = 0;
};

// A reply's values at their addresses: libmodbus builds the reply from it.
struct ReplySpace {
  ReplySpace();
  ~ReplySpace();
  ReplySpace(const ReplySpace&) = delete;
  ReplySpace& operator=(const ReplySpace&) = delete;
  modbus_mapping_t* mapping;
};

// A read of `count` bits (function 1) or registers (function 3) from
// `address`: puts the values into `space`, or says which exception answers
// it. The addresses read are all polled ones, or all status registers.
Exception answer_read(int function, int address, int count, const UnitState& unit,
                      ReplySpace& space);

// A write of registers (function 6 or 16) as the commands by name it stands
// for, in order, each parsed and range-checked; or the exception that
// refuses it. Bits are never written.
struct WriteCommands {
  Exception refusal = Exception::None;
  std::vector<NamedCommand> commands;
};
WriteCommands commands_of_write(int function, int address, const std::uint16_t* values, int count);

}  // namespace controller::modbus_view
