#pragma once
// The unit on its line: receives requests, lets the faults and the line speed
// have their say, and answers from the unit's store.

#include <atomic>
#include <chrono>
#include <csignal>

#include "simulator/faults.h"
#include "simulator/options.h"
#include "simulator/scenario.h"
#include "simulator/unit_model.h"
#include "simulator/unit_store.h"

namespace sim {

// What the signal handlers tell the server.
struct Controls {
  volatile std::sig_atomic_t stop = 0;
  volatile std::sig_atomic_t silence_toggles = 0;
};

// The unit's state and its clock.
class SimulatedUnit {
 public:
  SimulatedUnit(const Options& options, Scenario scenario);

  // Brings the scenario, the faults and the model up to the present.
  void tick(const Controls& controls);
  double seconds() const;

  UnitStore store;
  FaultPlan faults;

 private:
  UnitModel model_;
  Scenario scenario_;
  std::chrono::steady_clock::time_point start_;
  std::sig_atomic_t toggles_seen_ = 0;
};

// Serves until controls.stop is set; returns the exit status.
int serve(const Options& options, SimulatedUnit& unit, const Controls& controls);

}  // namespace sim
