// What the Modbus view answers for one unit, in-process: values at the
// unit's own addresses, the status registers, and the exceptions a gateway
// gives for addresses it does not serve, a silent unit and writes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/modbus_view/view_answers.h"

namespace modbus_view_test {
namespace {

using controller::modbus_view::answer_read;
using controller::modbus_view::commands_of_write;
using controller::modbus_view::Exception;
using controller::modbus_view::ReplySpace;
using controller::modbus_view::UnitState;

constexpr int kBits = 1;
constexpr int kRegisters = 3;

// Stores the word in host byte order, bytewise because its offset in the block need not be even.
void set_register(UnitState& unit, int address, std::uint16_t word) {
  std::memcpy(kivrel::link::bytes_of(unit.block) + kivrel::link::reg(address).offset, &word,
              sizeof word);
}

// A bit occupies a whole byte of the block, so setting one leaves its neighbours alone.
void set_bit(UnitState& unit, int address) {
  kivrel::link::bytes_of(unit.block)[kivrel::link::bit(address).offset] = 1;
}

enum class Unit { Online, Offline, NoCycleYet };

UnitState unit_in(Unit which) {
  UnitState unit;
  unit.online = which != Unit::Offline;
  // An offline unit keeps its block, so a refused read of it is due to its silence and not to
  // missing data. NoCycleYet is the reverse: online, but without a block.
  unit.has_block = which != Unit::NoCycleYet;
  // As two words, high one first, this is 1 and 70000 - 65536 = 4464, which the status case
  // expects in 9002 and 9003.
  if (unit.has_block) unit.seconds_since_cycle = 70000;  // more than one word holds
  unit.active_alarms = 2;
  set_register(unit, 3502, 245);
  set_register(unit, 3509, 1);
  // A word with its top bit set must come back as 65534, not as a negative number.
  set_register(unit, 3501, 0xfffe);
  set_register(unit, 4058, 7);
  set_bit(unit, 8001);
  set_bit(unit, 8040);  // the last bit of the second block
  return unit;
}

struct ReadCase {
  const char* name;
  Unit unit;
  int function;
  int address;
  int count;
  Exception answer;
  // Left empty for refused reads, which makes the value loop do nothing.
  std::vector<int> values;  // from `address` on, when answered
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

const ReadCase kReads[] = {
    {"Registers", Unit::Online, kRegisters, 3501, 3, Exception::None, {0xfffe, 245, 0}},
    {"LastRegisterOfTheMap", Unit::Online, kRegisters, 4058, 1, Exception::None, {7}},
    {"BitsAcrossTwoPolledBlocks",
     Unit::Online,
     kBits,
     8031,
     10,
     Exception::None,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"StatusOfAnOnlineUnit",
     Unit::Online,
     kRegisters,
     9001,
     4,
     Exception::None,
     {1, 1, 70000 - 65536, 2}},
    {"StatusOfAnOfflineUnit", Unit::Offline, kRegisters, 9001, 1, Exception::None, {0}},
    {"StatusBeforeTheFirstCycle",
     Unit::NoCycleYet,
     kRegisters,
     9002,
     2,
     Exception::None,
     {0xffff, 0xffff}},
    {"RegistersOfAnOfflineUnit", Unit::Offline, kRegisters, 3501, 1, Exception::UnitSilent, {}},
    {"BitsBeforeTheFirstCycle", Unit::NoCycleYet, kBits, 8001, 1, Exception::UnitSilent, {}},
    {"RegisterNotPolled", Unit::Online, kRegisters, 3515, 1, Exception::IllegalDataAddress, {}},
    {"RangeRunningPastABlock",
     Unit::Online,
     kRegisters,
     3513,
     3,
     Exception::IllegalDataAddress,
     {}},
    {"StatusPastTheLast", Unit::Online, kRegisters, 9004, 2, Exception::IllegalDataAddress, {}},
    {"BitAtARegistersAddress", Unit::Online, kBits, 3501, 1, Exception::IllegalDataAddress, {}},
    {"NoPoints", Unit::Online, kRegisters, 3501, 0, Exception::IllegalDataValue, {}},
    {"MoreRegistersThanAReplyHolds",
     Unit::Online,
     kRegisters,
     8001,
     126,
     Exception::IllegalDataValue,
     {}},
    {"InputRegisters", Unit::Online, 4, 3501, 1, Exception::IllegalFunction, {}},
    {"DiscreteInputs", Unit::Online, 2, 8001, 1, Exception::IllegalFunction, {}},
};

class ViewRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ViewRead, AnswersWithTheLastCycleOrTheRightException) {
  const ReadCase& c = GetParam();
  ReplySpace space;
  // An assertion that ends the test, because the loop below reads from a mapping that only an
  // answered request can be relied on to fill.
  ASSERT_EQ(answer_read(c.function, c.address, c.count, unit_in(c.unit), space), c.answer);
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    const int at = c.address + static_cast<int>(i);
    // The tables begin at the mapping's start address, not at 0, so the protocol address has to be
    // made relative first.
    const int value = c.function == kBits
                          ? space.mapping->tab_bits[at - space.mapping->start_bits]
                          : space.mapping->tab_registers[at - space.mapping->start_registers];
    EXPECT_EQ(value, c.values[i]) << "at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewRead, testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
  const char* name;
  int function;
  int address;
  std::vector<std::uint16_t> values;
  // None goes with at least one command; any other value goes with an empty list.
  Exception refusal;
  std::vector<std::string> commands;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

// Set points arrive in tenths, so 245 becomes 24.5 and 950 becomes 95.0. A write of several
// registers is taken whole or not at all: {245, 0, 500} from 3502 on touches 3503, which is not
// writable, so not even the valid 245 yields a command. A coil write is refused for its address,
// whereas a mask write is refused for its function.
const WriteCase kWrites[] = {
    {"SwitchOn", 6, 3509, {1}, Exception::None, {"on"}},
    {"SwitchOff", 6, 3509, {0}, Exception::None, {"off"}},
    {"SupplySetPointInTenths", 6, 3502, {245}, Exception::None, {"supply-temp 24.5"}},
    {"HumiditySetPointAtItsHighEnd", 16, 3504, {950}, Exception::None, {"humidity 95.0"}},
    {"OnOffOtherThanOneOrZero", 6, 3509, {2}, Exception::IllegalDataValue, {}},
    {"SetPointOutOfRange", 6, 3502, {501}, Exception::IllegalDataValue, {}},
    {"RegisterNotWritable", 6, 3503, {1}, Exception::IllegalDataAddress, {}},
    {"SeveralWithOneNotWritable", 16, 3502, {245, 0, 500}, Exception::IllegalDataAddress, {}},
    {"NoRegisters", 16, 3502, {}, Exception::IllegalDataValue, {}},
    {"Coil", 5, 8001, {1}, Exception::IllegalDataAddress, {}},
    {"MaskWrite", 22, 3509, {1}, Exception::IllegalFunction, {}},
};

class ViewWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ViewWrite, IsTheCommandByNameItStandsForOrRefused) {
  const WriteCase& c = GetParam();
  const auto write =
      commands_of_write(c.function, c.address, c.values.data(), static_cast<int>(c.values.size()));
  EXPECT_EQ(write.refusal, c.refusal);
  std::vector<std::string> commands;
  for (const auto& command : write.commands) commands.push_back(command.text);
  EXPECT_EQ(commands, c.commands);
  for (const auto& command : write.commands) EXPECT_TRUE(command.writes) << command.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewWrite, testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace modbus_view_test
