#pragma once
// A timeline of changes to the unit, read from a JSON file:
//
//   {"description": "...",
//    "events": [{"at": 10, "note": "filter clogged", "set": {"bit:8032": 1}},
//               {"at": 30, "release": ["bit:8032"]},
//               {"at": 40, "write": {"reg:3509": 0}},
//               {"at": 50, "silent": 15}]}
//
// "at" is in seconds since the unit started. "set" pins values (the model no
// longer moves them), "release" hands points back to the model, "write" acts
// as a Modbus write, "silent" stops answering for that many seconds.

#include <string>
#include <vector>

#include "simulator/faults.h"
#include "simulator/point_text.h"
#include "simulator/unit_store.h"

namespace sim {

struct ScenarioEvent {
  double at_s = 0;
  std::string note;
  std::vector<PointValue> set;
  std::vector<PointName> release;
  std::vector<PointValue> write;
  double silent_s = 0;
};

class Scenario {
 public:
  Scenario() = default;
  explicit Scenario(std::vector<ScenarioEvent> events);

  // Applies every event due by `now_s` that has not been applied yet and
  // returns their notes.
  std::vector<std::string> apply_due(double now_s, UnitStore& store, FaultPlan& faults);

 private:
  std::vector<ScenarioEvent> events_;  // by time
  std::size_t next_ = 0;
};

// Throws std::runtime_error naming the file and what is wrong with it.
Scenario load_scenario(const std::string& path);
Scenario parse_scenario(const std::string& text);

}  // namespace sim
