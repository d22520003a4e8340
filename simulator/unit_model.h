#pragma once
// A unit that runs: every simulated signal is a row of one table, moved by a
// few generic rules as time passes. Register 3509 switches the unit; the
// measurements follow the set points in registers 3502 and 3504.

#include <cstdint>
#include <vector>

#include "simulator/unit_store.h"

namespace sim {

enum class Motion : std::uint8_t {
  Held,     // set once at start; afterwards only writes change it
  Steady,   // always the resting value
  Wave,     // a slow oscillation around the resting value
  Counter,  // grows by one every period
};

enum class Runs : std::uint8_t {
  Always,
  WhileOn,  // zero (Steady, Wave) or stopped (Counter) while the unit is off
};

struct SimulatedSignal {
  Space space;
  std::uint16_t address;
  Motion motion;
  Runs runs;
  std::int16_t base;       // resting value, added to the followed set point if any
  std::uint16_t follows;   // set-point register the value follows, 0 for none
  std::int16_t swing;      // Wave: amplitude
  std::uint16_t period_s;  // Wave: period; Counter: seconds per count
};

inline constexpr std::uint16_t kOnOffRegister = 3509;
inline constexpr std::uint16_t kOperatingModeRegister = 8001;

// Register 8001, bit by bit.
inline constexpr std::uint16_t kModeCooling = 1u << 0;
inline constexpr std::uint16_t kModeHumidifying = 1u << 2;
inline constexpr std::uint16_t kModeDehumidifying = 1u << 3;

// The unit's operating mode from its state: stopped (0) when off; cooling when
// on, humidifying or dehumidifying while the humidity is more than a band away
// from its set point.
std::uint16_t operating_mode(bool on, int humidity, int humidity_set_point);

class UnitModel {
 public:
  // Sets every signal to its value at time 0.
  explicit UnitModel(UnitStore& store);

  // Moves every signal to its value at `seconds` since start.
  void advance(double seconds);

 private:
  bool is_on() const;
  double target(const SimulatedSignal& signal) const;
  std::uint16_t value_of(std::size_t row, bool on, double seconds) const;
  void follow_set_points(double elapsed);
  void count(double elapsed, bool on);
  void derive_operating_mode(bool on);

  UnitStore& store_;
  double last_seconds_ = 0;
  std::vector<double> centre_;       // per row: where a following signal has got to
  std::vector<double> run_seconds_;  // per row: how long a counter has been counting
};

}  // namespace sim
