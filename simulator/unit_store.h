#pragma once
// The values the simulated unit serves: exactly the bits and registers of the
// polled blocks. The values live in a libmodbus mapping spanning the lowest to
// the highest polled address of each kind; which addresses are actually
// served is decided by the block table alone.

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kivrel/link/register_map.h"

namespace sim {

using kivrel::link::Space;

struct AddressRange {
  int first;
  int last;
};

constexpr AddressRange polled_range(Space space) {
  AddressRange range{0x10000, -1};
  for (const auto& block : kivrel::link::kPolledBlocks) {
    if (block.space != space) continue;
    if (block.first < range.first) range.first = block.first;
    if (block.first + block.count - 1 > range.last) range.last = block.first + block.count - 1;
  }
  return range;
}

// Whether a polled block holds the address.
bool is_served(Space space, int address);
// Whether polled blocks hold every address of first..first+count-1.
bool is_served(Space space, int first, int count);

// A value that names its point, so that a reply read into the wrong place
// shows: a register holds its own address, a bit the parity of its address's
// one bits.
std::uint16_t marked_value(Space space, int address);

class UnitStore {
 public:
  UnitStore();

  std::uint16_t value(Space space, int address) const;
  // The model's update: leaves pinned points alone.
  void update(Space space, int address, std::uint16_t value);
  // A write as on the unit: takes effect whether the point is pinned or not.
  void write(Space space, int address, std::uint16_t value);
  // Holds a value until released; the model no longer moves the point.
  void pin(Space space, int address, std::uint16_t value);
  void release(Space space, int address);
  // Every later write of the register takes `value` instead of its own.
  void answer_writes(int address, std::uint16_t value);
  // What a write of `value` to the register leaves in it.
  std::uint16_t taken(int address, std::uint16_t value) const;
  // Pins every point to its marked value.
  void pin_marked_values();

  modbus_mapping_t* mapping() { return mapping_.get(); }

 private:
  std::size_t index(Space space, int address) const;

  struct FreeMapping {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
  };
  std::unique_ptr<modbus_mapping_t, FreeMapping> mapping_;
  std::vector<bool> pinned_;  // bits first, then registers
  std::vector<std::pair<int, std::uint16_t>> write_answers_;
};

}  // namespace sim
