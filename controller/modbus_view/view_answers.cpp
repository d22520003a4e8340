#include "controller/modbus_view/view_answers.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "controller/modbus_view/view_map.h"

namespace controller::modbus_view {

namespace {

using kivrel::link::Space;

bool all_polled(Space space, int address, int count) {
  for (int at = address; at < address + count; ++at)
    if (polled_block(space, at) == nullptr) return false;
  return true;
}

bool all_status(int address, int count) {
  // Checking both ends is enough because the status registers have consecutive addresses, which
  // view_map.h asserts. With a count below 1 the last address would lie before the first, so
  // answer_read checks the count beforehand.
  return is_status_register(address) && is_status_register(address + count - 1);
}

std::uint16_t status_value(StatusValue value, const UnitState& unit) {
  constexpr long long kNone = 0xffffffffLL;
  // A real age stops one short of kNone, so it can't read as "none yet". An age of 70000 s is
  // 0x11170: the high word is 1 and the low word 0x1170, or 4464.
  const long long seconds =
      unit.seconds_since_cycle ? std::min(*unit.seconds_since_cycle, kNone - 1) : kNone;
  switch (value) {
    case StatusValue::Online: return unit.online ? 1 : 0;
    case StatusValue::SecondsSinceCycleHigh: return static_cast<std::uint16_t>(seconds >> 16);
    case StatusValue::SecondsSinceCycleLow: return static_cast<std::uint16_t>(seconds & 0xffff);
    case StatusValue::ActiveAlarms:
      return static_cast<std::uint16_t>(std::min<long long>(unit.active_alarms, 0xffff));
  }
  return 0;
}

void put_polled(Space space, int address, int count, const UnitState& unit, ReplySpace& reply) {
  modbus_mapping_t& mapping = *reply.mapping;
  // The tables begin at the mapping's start address, not at 0, hence the subtraction. The caller
  // has already checked that each address is polled.
  for (int at = address; at < address + count; ++at) {
    const kivrel::link::Point point =
        space == Space::Bit ? kivrel::link::bit(at) : kivrel::link::reg(at);
    const std::uint16_t value = kivrel::link::value_of(unit.block, point);
    if (space == Space::Bit)
      mapping.tab_bits[at - mapping.start_bits] = value != 0;
    else
      mapping.tab_registers[at - mapping.start_registers] = value;
  }
}

void put_status(int address, int count, const UnitState& unit, ReplySpace& space) {
  modbus_mapping_t& mapping = *space.mapping;
  for (int at = address; at < address + count; ++at)
    mapping.tab_registers[at - mapping.start_registers] =
        status_value(kStatusRegisters[at - kFirstStatusRegister].value, unit);
}

}  // namespace

ReplySpace::ReplySpace()
    : mapping(modbus_mapping_new_start_address(
          lowest_address(Space::Bit), past_highest_address(Space::Bit) - lowest_address(Space::Bit),
          0, 0, lowest_address(Space::Register),
          past_highest_address(Space::Register) - lowest_address(Space::Register), 0, 0)) {
  if (mapping == nullptr) throw std::bad_alloc();
}

ReplySpace::~ReplySpace() { modbus_mapping_free(mapping); }

Exception answer_read(int function, int address, int count, const UnitState& unit,
                      ReplySpace& space) {
  if (function != kReadBits && function != kReadRegisters) return Exception::IllegalFunction;
  const Space kind = function == kReadBits ? Space::Bit : Space::Register;
  const int most = kind == Space::Bit ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
  if (count < 1 || count > most) return Exception::IllegalDataValue;
  // Status registers are answered before the online check, so a client can still ask about a
  // silent unit. A range that mixes status and polled registers fails here and again in
  // all_polled, and gets IllegalDataAddress.
  if (kind == Space::Register && all_status(address, count)) {
    put_status(address, count, unit, space);
    return Exception::None;
  }
  // Comes before the check for a silent unit, so a wrong address gets the same exception whether
  // or not the unit is online.
  if (!all_polled(kind, address, count)) return Exception::IllegalDataAddress;
  if (!unit.online || !unit.has_block) return Exception::UnitSilent;
  put_polled(kind, address, count, unit, space);
  return Exception::None;
}

WriteCommands commands_of_write(int function, int address, const std::uint16_t* values, int count) {
  if (function == kWriteBit || function == kWriteBits) return {Exception::IllegalDataAddress, {}};
  if (function != kWriteRegister && function != kWriteRegisters)
    return {Exception::IllegalFunction, {}};
  if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS) return {Exception::IllegalDataValue, {}};
  WriteCommands write;
  for (int i = 0; i < count; ++i) {
    const int reg = address + i;
    if (reg > std::numeric_limits<std::uint16_t>::max()) return {Exception::IllegalDataAddress, {}};
    const RegisterWrite meaning = register_write(static_cast<std::uint16_t>(reg), values[i]);
    if (meaning.meaning == RegisterWrite::Meaning::NotWritable)
      return {Exception::IllegalDataAddress, {}};
    if (meaning.meaning == RegisterWrite::Meaning::NotAValueItTakes)
      return {Exception::IllegalDataValue, {}};
    ParsedCommand parsed = parse_named_command(meaning.command);
    if (!parsed.command) return {Exception::IllegalDataValue, {}};
    write.commands.push_back(std::move(*parsed.command));
  }
  return write;
}

}  // namespace controller::modbus_view
