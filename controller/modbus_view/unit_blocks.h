#pragma once
// The last block each unit completed, for the Modbus view: a fixed copy per
// unit, taken on the polling thread under a short lock.

#include <mutex>
#include <vector>

#include "controller/outputs/sink.h"
#include "controller/unit_config.h"
#include "kivrel/link/data_block.h"

namespace controller::modbus_view {

// The units the view serves, each under its device id as the unit id;
// throws StartupError for a device id no Modbus unit id can be.
std::vector<unsigned> served_units(const std::vector<UnitConfig>& units);

class UnitBlocks : public Sink {
 public:
  explicit UnitBlocks(const std::vector<unsigned>& device_ids);

  bool Serves(unsigned device_id) const;
  // The unit's last block into `block`; false when it has completed none.
  bool Copy(unsigned device_id, Kivrel_Data_t& block) const;

  void OnCycleCompleted(const CycleCompleted& event) override;
  // A reload checks the units added with served_units.
  void OnUnitListChanged(const UnitListChanged& event) override;

 private:
  struct Kept {
    unsigned device_id = 0;
    bool present = false;
    Kivrel_Data_t block{};
  };
  const Kept* Find(unsigned device_id) const;

  mutable std::mutex mutex_;
  std::vector<Kept> units_;  // by device id
};

}  // namespace controller::modbus_view
