#pragma once
// The units on their line: requests are cut out of the bytes that arrive, go
// to the unit they are addressed to, and are answered from its store after
// the faults and the line speed have had their say.

#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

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

// What happened to a unit's requests, told when the simulator stops.
struct UnitCounts {
  long requests = 0;
  long answered = 0;
  long lost = 0;  // dropped, or not answered while silent
  long late = 0;
  long busy = 0;
  long corrupt = 0;
  long foreign = 0;  // answered after a frame of another unit address
};

// One unit's state and its clock.
class SimulatedUnit {
 public:
  SimulatedUnit(const Options& options, int slave, Scenario scenario);

  // Brings the scenario and the faults up to the present, and the model too
  // when it has not moved for a while or when `wrote` says a write came.
  void tick(const Controls& controls, bool wrote = false);
  double seconds() const;
  int slave() const { return slave_; }

  UnitStore store;
  FaultPlan faults;
  UnitCounts counts;

 private:
  int slave_;
  UnitModel model_;
  Scenario scenario_;
  std::chrono::steady_clock::time_point start_;
  std::sig_atomic_t toggles_seen_ = 0;
  double modelled_at_s_ = 0;
};

using Units = std::vector<std::unique_ptr<SimulatedUnit>>;

// One unit for each of options.slaves.
Units make_units(const Options& options, const Scenario& scenario);

// Serves until controls.stop is set; returns the exit status.
int serve(const Options& options, Units& units, const Controls& controls);

// One line per unit: its requests and what became of them.
void report_counts(const Units& units);

}  // namespace sim
