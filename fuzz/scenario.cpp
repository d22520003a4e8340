// Simulator scenarios: any text as a scenario file's content, refused with
// std::invalid_argument or played out on a running unit model.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "simulator/faults.h"
#include "simulator/scenario.h"
#include "simulator/unit_model.h"
#include "simulator/unit_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Scenario scenario;
  try {
    scenario = sim::parse_scenario(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  sim::UnitStore store;
  sim::UnitModel model(store);
  sim::FaultPlan faults(sim::FaultSettings{});
  for (double now = 0; now <= 600; now += 7.5) {
    scenario.apply_due(now, store, faults);
    model.advance(now);
    faults.next(now);
  }
  scenario.apply_due(1e300, store, faults);
  return 0;
}
