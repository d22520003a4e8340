#include "controller/modbus_view/unit_blocks.h"

#include <algorithm>
#include <cstring>

#include "controller/command_line.h"
#include "controller/startup_error.h"

namespace controller::modbus_view {

std::vector<unsigned> served_units(const std::vector<UnitConfig>& units) {
  std::vector<unsigned> device_ids;
  for (const auto& unit : units) {
    if (unit.device_id < kLeastUnitAddress || unit.device_id > kMostUnitAddress)
      throw StartupError("--modbus-server: the unit with device id " +
                         std::to_string(unit.device_id) +
                         " cannot be served: Modbus unit ids are 1 to 247");
    device_ids.push_back(unit.device_id);
  }
  return device_ids;
}

UnitBlocks::UnitBlocks(const std::vector<unsigned>& device_ids) {
  for (const unsigned device_id : device_ids) units_.push_back(Kept{device_id, false, {}});
  std::sort(units_.begin(), units_.end(),
            [](const Kept& a, const Kept& b) { return a.device_id < b.device_id; });
}

namespace {

// The entry of the unit in entries sorted by device id; nullptr for none.
template <typename Entries>
auto* entry_of(Entries& entries, unsigned device_id) {
  const auto found =
      std::lower_bound(entries.begin(), entries.end(), device_id,
                       [](const auto& entry, unsigned id) { return entry.device_id < id; });
  return found != entries.end() && found->device_id == device_id ? &*found : nullptr;
}

}  // namespace

const UnitBlocks::Kept* UnitBlocks::Find(unsigned device_id) const {
  return entry_of(units_, device_id);
}

bool UnitBlocks::Serves(unsigned device_id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return Find(device_id) != nullptr;
}

bool UnitBlocks::Copy(unsigned device_id, Kivrel_Data_t& block) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Kept* kept = Find(device_id);
  if (kept == nullptr || !kept->present) return false;
  block = kept->block;
  return true;
}

void UnitBlocks::OnCycleCompleted(const CycleCompleted& event) {
  // memcpy below reads a full Kivrel_Data_t, so a block of another size is ignored and the
  // previous one stays.
  if (event.block.size() != sizeof(Kivrel_Data_t)) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  Kept* kept = entry_of(units_, event.device_id);
  if (kept == nullptr) return;
  std::memcpy(&kept->block, event.block.data(), sizeof kept->block);
  kept->present = true;
}

void UnitBlocks::OnUnitListChanged(const UnitListChanged& event) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto at =
      std::lower_bound(units_.begin(), units_.end(), event.device_id,
                       [](const Kept& entry, unsigned id) { return entry.device_id < id; });
  const bool kept = at != units_.end() && at->device_id == event.device_id;
  if (!event.added && kept) units_.erase(at);
  if (event.added && !kept) units_.insert(at, Kept{event.device_id, false, {}});
}

}  // namespace controller::modbus_view
