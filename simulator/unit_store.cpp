#include "simulator/unit_store.h"

#include <stdexcept>

namespace sim {
namespace {

constexpr AddressRange kBits = polled_range(Space::Bit);
constexpr AddressRange kRegisters = polled_range(Space::Register);
constexpr int kBitCount = kBits.last - kBits.first + 1;
constexpr int kRegisterCount = kRegisters.last - kRegisters.first + 1;
// Fixes the spans the arrays are sized from: 8564 - 6201 + 1 = 2364 bits and 8515 - 3501 + 1 =
// 5015 registers. A block table with other ends stops the build here.
static_assert(kBits.first == 6201 && kBits.last == 8564);
static_assert(kRegisters.first == 3501 && kRegisters.last == 8515);

// Whether each address from the first to the last polled one is served.
template <int Count>
struct Served {
  bool at[Count];
};
template <int Count>
constexpr Served<Count> served_table(Space space, int first) {
  // Starts all false, so addresses between blocks stay unserved.
  Served<Count> table{};
  for (const auto& block : kivrel::link::kPolledBlocks)
    if (block.space == space)
      for (int address = block.first; address < block.first + block.count; ++address)
        table.at[address - first] = true;
  return table;
}
constexpr Served<kBitCount> kServedBits = served_table<kBitCount>(Space::Bit, kBits.first);
constexpr Served<kRegisterCount> kServedRegisters =
    served_table<kRegisterCount>(Space::Register, kRegisters.first);

// Gaps have slots in the mapping too, so without this check a read there would quietly return a
// number.
void require_served(Space space, int address) {
  if (!is_served(space, address))
    throw std::out_of_range("the unit has no " +
                            std::string(space == Space::Bit ? "bit " : "register ") +
                            std::to_string(address));
}

}  // namespace

// The range test has to come first: address 6200 would otherwise index the table at -1.
bool is_served(Space space, int address) {
  if (space == Space::Bit)
    return address >= kBits.first && address <= kBits.last && kServedBits.at[address - kBits.first];
  return address >= kRegisters.first && address <= kRegisters.last &&
         kServedRegisters.at[address - kRegisters.first];
}

std::uint16_t marked_value(Space space, int address) {
  if (space == Space::Register) return static_cast<std::uint16_t>(address);
  // 6201 has six one bits and gives 0, 6203 has seven and gives 1.
  return static_cast<std::uint16_t>(__builtin_popcount(static_cast<unsigned>(address)) & 1);
}

// A count of zero or less checks nothing and gives true.
bool is_served(Space space, int first, int count) {
  for (int address = first; address < first + count; ++address)
    if (!is_served(space, address)) return false;
  return true;
}

UnitStore::UnitStore()
    : mapping_(modbus_mapping_new_start_address(kBits.first, kBitCount, 0, 0, kRegisters.first,
                                                kRegisterCount, 0, 0)),
      pinned_(kBitCount + kRegisterCount, false) {
  if (!mapping_) throw std::bad_alloc();
}

std::size_t UnitStore::index(Space space, int address) const {
  require_served(space, address);
  return space == Space::Bit ? address - kBits.first : kBitCount + (address - kRegisters.first);
}

std::uint16_t UnitStore::value(Space space, int address) const {
  require_served(space, address);
  return space == Space::Bit ? mapping_->tab_bits[address - kBits.first]
                             : mapping_->tab_registers[address - kRegisters.first];
}

void UnitStore::write(Space space, int address, std::uint16_t value) {
  require_served(space, address);
  if (space == Space::Bit)
    mapping_->tab_bits[address - kBits.first] = value != 0;
  else
    mapping_->tab_registers[address - kRegisters.first] = value;
}

void UnitStore::update(Space space, int address, std::uint16_t value) {
  if (!pinned_[index(space, address)]) write(space, address, value);
}

void UnitStore::pin(Space space, int address, std::uint16_t value) {
  // index throws for an unserved address before anything is changed.
  pinned_[index(space, address)] = true;
  write(space, address, value);
}

// The pinned value stays in place until the next update or write.
void UnitStore::release(Space space, int address) { pinned_[index(space, address)] = false; }

void UnitStore::answer_writes(int address, std::uint16_t value) {
  require_served(Space::Register, address);
  write_answers_.emplace_back(address, value);
}

std::uint16_t UnitStore::taken(int address, std::uint16_t value) const {
  for (const auto& [answered, answer] : write_answers_)
    if (answered == address) return answer;
  return value;
}

void UnitStore::pin_marked_values() {
  for (const auto& block : kivrel::link::kPolledBlocks)
    for (int address = block.first; address < block.first + block.count; ++address)
      pin(block.space, address, marked_value(block.space, address));
}

}  // namespace sim
