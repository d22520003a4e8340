#include "simulator/unit_model.h"

#include <cmath>
#include <iterator>

namespace sim {
namespace {

// Bits and registers are separate address spaces, so one number may stand in both: 8007 is a
// steady bit and also a counter register.
constexpr Space B = Space::Bit;
constexpr Space R = Space::Register;
// Held rows are written once at construction and then left to whoever writes the store; the other
// three are recomputed on every advance().
constexpr Motion Held = Motion::Held;
constexpr Motion Steady = Motion::Steady;
constexpr Motion Wave = Motion::Wave;
constexpr Motion Counter = Motion::Counter;
constexpr Runs Always = Runs::Always;
constexpr Runs WhileOn = Runs::WhileOn;

constexpr std::uint16_t kSupplyAirSetPoint = 3502;
constexpr std::uint16_t kHumiditySetPoint = 3504;
constexpr std::uint16_t kReturnAirHumidity = 8006;
constexpr int kHumidityBand = 50;             // tenths of a percent
// After this many seconds about 63 % of a set point change has been covered, after three times as
// many about 95 %.
constexpr double kFollowTimeConstant_s = 30;  // how fast measurements follow a set point
constexpr double kPi = 3.14159265358979323846;

// Values in the register's own units: tenths for temperatures, humidities,
// pressures and set points.
constexpr SimulatedSignal kSignals[] = {
    // parameter set and control flags: the operator's settings
    {R, 3501, Held, Always, 240, 0, 0, 0},
    {R, kSupplyAirSetPoint, Held, Always, 180, 0, 0, 0},
    {R, 3503, Held, Always, 240, 0, 0, 0},
    {R, kHumiditySetPoint, Held, Always, 500, 0, 0, 0},
    {R, 3505, Held, Always, 300, 0, 0, 0},
    {R, 3506, Held, Always, 150, 0, 0, 0},
    {R, 3507, Held, Always, 700, 0, 0, 0},
    {R, 3508, Held, Always, 300, 0, 0, 0},
    {R, kOnOffRegister, Held, Always, 1, 0, 0, 0},
    {R, 3512, Held, Always, 30, 0, 0, 0},
    {R, 3513, Held, Always, 280, 0, 0, 0},
    {R, 3514, Held, Always, 120, 0, 0, 0},
    {R, 4051, Held, Always, 1, 0, 0, 0},
    // indoor unit: running states
    {B, 8001, Steady, WhileOn, 1, 0, 0, 0},
    {B, 8007, Steady, WhileOn, 1, 0, 0, 0},
    // indoor unit: measurements around the set points
    {R, 8003, Wave, Always, 0, kSupplyAirSetPoint, 3, 90},
    {R, 8004, Wave, Always, 50, kSupplyAirSetPoint, 4, 120},
    {R, 8005, Wave, Always, 60, kSupplyAirSetPoint, 4, 150},
    {R, kReturnAirHumidity, Wave, Always, 0, kHumiditySetPoint, 10, 110},
    {R, 8015, Wave, Always, 80, kHumiditySetPoint, 8, 100},
    {R, 8022, Wave, Always, 55, kSupplyAirSetPoint, 3, 130},
    {R, 8023, Wave, Always, 20, kHumiditySetPoint, 8, 140},
    {R, 8014, Wave, Always, 230, 0, 2, 60},
    {R, 8024, Wave, WhileOn, 1200, 0, 20, 40},
    {R, 8025, Wave, WhileOn, 1200, 0, 20, 45},
    {R, 8026, Wave, WhileOn, 1200, 0, 20, 50},
    {R, 8032, Wave, WhileOn, 150, 0, 5, 30},
    {R, 8038, Wave, WhileOn, 250, 0, 10, 60},
    {R, 8033, Steady, Always, 1, 0, 0, 0},
    {R, 8034, Steady, Always, 1, 0, 0, 0},
    {R, 8039, Steady, Always, 1500, 0, 0, 0},
    // indoor unit: run times
    {R, 8007, Counter, WhileOn, 12345, 0, 0, 10},
    {R, 8020, Counter, WhileOn, 321, 0, 0, 60},
    {R, 8021, Counter, WhileOn, 2100, 0, 0, 10},
    {R, 8029, Counter, WhileOn, 12000, 0, 0, 10},
    {R, 8030, Held, Always, 40, 0, 0, 0},
    {R, 8031, Held, Always, 38, 0, 0, 0},
    {R, 8035, Counter, WhileOn, 9000, 0, 0, 10},
    {R, 8036, Held, Always, 1500, 0, 0, 0},
    {R, 8037, Held, Always, 800, 0, 0, 0},
    // refrigerant system 1
    {B, 8131, Steady, WhileOn, 1, 0, 0, 0},
    {R, 8101, Wave, Always, 80, 0, 5, 70},
    {R, 8103, Wave, WhileOn, 240, 0, 20, 50},
    {R, 8105, Wave, WhileOn, 55, 0, 3, 45},
    {R, 8107, Wave, WhileOn, 95, 0, 4, 65},
    {R, 8110, Counter, WhileOn, 8000, 0, 0, 10},
    {R, 8118, Steady, WhileOn, 1, 0, 0, 0},
    {R, 8119, Wave, Always, 82, 0, 5, 75},
    {R, 8120, Wave, WhileOn, 235, 0, 20, 55},
    // refrigerant system 2
    {B, 8163, Steady, WhileOn, 1, 0, 0, 0},
    {R, 8133, Wave, Always, 78, 0, 5, 72},
    {R, 8135, Wave, WhileOn, 230, 0, 20, 52},
    {R, 8137, Wave, WhileOn, 52, 0, 3, 47},
    {R, 8139, Wave, WhileOn, 93, 0, 4, 67},
    {R, 8142, Counter, WhileOn, 7900, 0, 0, 10},
    {R, 8150, Steady, WhileOn, 1, 0, 0, 0},
    {R, 8151, Wave, Always, 80, 0, 5, 77},
    {R, 8152, Wave, WhileOn, 228, 0, 20, 57},
    // outdoor units
    {B, 8502, Steady, WhileOn, 1, 0, 0, 0},
    {R, 8501, Wave, Always, 320, 0, 5, 80},
    {R, 8502, Wave, WhileOn, 800, 0, 30, 50},
    {R, 8504, Wave, Always, 280, 0, 5, 85},
    {R, 8505, Wave, WhileOn, 180, 0, 6, 70},
    {R, 8506, Wave, WhileOn, 50, 0, 5, 60},
    {R, 8507, Counter, WhileOn, 7000, 0, 0, 10},
    {B, 8534, Steady, WhileOn, 1, 0, 0, 0},
    {R, 8509, Wave, Always, 318, 0, 5, 82},
    {R, 8510, Wave, WhileOn, 790, 0, 30, 52},
    {R, 8512, Wave, Always, 279, 0, 5, 87},
    {R, 8513, Wave, WhileOn, 178, 0, 6, 72},
    {R, 8514, Wave, WhileOn, 48, 0, 5, 62},
    {R, 8515, Counter, WhileOn, 6900, 0, 0, 10},
    // pump cabinets: idle while the compressors carry the load
    {R, 8206, Held, Always, 4200, 0, 0, 0},
    {R, 8222, Held, Always, 4100, 0, 0, 0},
    // remote sensors 1..8: temperature, humidity
    {R, 6201, Wave, Always, 50, kSupplyAirSetPoint, 4, 100},
    {R, 6202, Wave, Always, 0, kHumiditySetPoint, 10, 120},
    {R, 6203, Wave, Always, 52, kSupplyAirSetPoint, 4, 105},
    {R, 6204, Wave, Always, 5, kHumiditySetPoint, 10, 125},
    {R, 6205, Wave, Always, 54, kSupplyAirSetPoint, 4, 110},
    {R, 6206, Wave, Always, 10, kHumiditySetPoint, 10, 130},
    {R, 6207, Wave, Always, 56, kSupplyAirSetPoint, 4, 115},
    {R, 6208, Wave, Always, 15, kHumiditySetPoint, 10, 135},
    {R, 6209, Wave, Always, 58, kSupplyAirSetPoint, 4, 120},
    {R, 6210, Wave, Always, 20, kHumiditySetPoint, 10, 140},
    {R, 6211, Wave, Always, 60, kSupplyAirSetPoint, 4, 125},
    {R, 6212, Wave, Always, 25, kHumiditySetPoint, 10, 145},
    {R, 6213, Wave, Always, 62, kSupplyAirSetPoint, 4, 130},
    {R, 6214, Wave, Always, 30, kHumiditySetPoint, 10, 150},
    {R, 6215, Wave, Always, 64, kSupplyAirSetPoint, 4, 135},
    {R, 6216, Wave, Always, 35, kHumiditySetPoint, 10, 155},
};
// A row's position in the table is also its index into centre_ and run_seconds_.
constexpr std::size_t kSignalCount = std::size(kSignals);

// Checked at compile time because value_of() divides by the period of waves and counters, and
// because only waves use the centre that a followed set point moves.
constexpr bool rows_are_coherent() {
  for (const auto& s : kSignals) {
    const bool periodic = s.motion == Wave || s.motion == Counter;
    if (periodic != (s.period_s > 0)) return false;
    if (s.follows != 0 && s.motion != Wave) return false;
  }
  return true;
}
static_assert(rows_are_coherent(), "waves and counters need a period; only waves follow");

std::int16_t as_signed(std::uint16_t word) { return static_cast<std::int16_t>(word); }
// Goes through a signed integer so that negatives become two's complement: -5 is stored as 65531,
// which as_signed() turns back into -5. A counter passing 65535 wraps to 0.
std::uint16_t as_word(double value) {
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(std::lround(value)));
}

}  // namespace

// Cooling is set whenever the unit is on; the humidity flags exclude each other. Plain ints keep
// set point minus band from wrapping when the set point is below 50.
std::uint16_t operating_mode(bool on, int humidity, int humidity_set_point) {
  if (!on) return 0;
  std::uint16_t mode = kModeCooling;
  if (humidity > humidity_set_point + kHumidityBand) mode |= kModeDehumidifying;
  if (humidity < humidity_set_point - kHumidityBand) mode |= kModeHumidifying;
  return mode;
}

UnitModel::UnitModel(UnitStore& store)
    : store_(store), centre_(kSignalCount, 0.0), run_seconds_(kSignalCount, 0.0) {
  // The held rows go first because target() reads the set points from the store. Starting each
  // centre at its target keeps measurements from drifting at start-up.
  for (std::size_t row = 0; row < kSignalCount; ++row) {
    const SimulatedSignal& signal = kSignals[row];
    if (signal.motion == Held) store_.write(signal.space, signal.address, signal.base);
  }
  for (std::size_t row = 0; row < kSignalCount; ++row) centre_[row] = target(kSignals[row]);
  advance(0);
}

bool UnitModel::is_on() const { return store_.value(Space::Register, kOnOffRegister) != 0; }

// A follows of 0 means no set point, so register 0 cannot be followed. With 3502 at 180, register
// 8004 aims at 180 + 50 = 230.
double UnitModel::target(const SimulatedSignal& signal) const {
  const double set_point =
      signal.follows ? as_signed(store_.value(Space::Register, signal.follows)) : 0;
  return set_point + signal.base;
}

std::uint16_t UnitModel::value_of(std::size_t row, bool on, double seconds) const {
  const SimulatedSignal& signal = kSignals[row];
  const bool resting = signal.runs == WhileOn && !on;
  switch (signal.motion) {
    case Held: return store_.value(signal.space, signal.address);
    case Steady: return resting ? 0 : as_word(signal.base);
    case Wave: {
      if (resting) return 0;
      const double phase = signal.address * 0.37;
      return as_word(centre_[row] +
                     signal.swing * std::sin(2 * kPi * seconds / signal.period_s + phase));
    }
    case Counter: return as_word(signal.base + std::floor(run_seconds_[row] / signal.period_s));
  }
  return 0;
}

void UnitModel::follow_set_points(double elapsed) {
  // The exponential makes the result independent of how the time is sliced into calls. If 3502
  // goes from 180 to 240, the centre of 8003 is near 218 after 30 seconds. Rows that follow
  // nothing have a constant target and stay put.
  const double step = 1 - std::exp(-elapsed / kFollowTimeConstant_s);
  for (std::size_t row = 0; row < kSignalCount; ++row)
    centre_[row] += (target(kSignals[row]) - centre_[row]) * step;
}

// The on state read at this call decides for the whole stretch since the last one.
void UnitModel::count(double elapsed, bool on) {
  for (std::size_t row = 0; row < kSignalCount; ++row)
    if (kSignals[row].runs == Always || on) run_seconds_[row] += elapsed;
}

// Takes the humidity from the store, not from the wave. Writing 400 over a set point of 500 raises
// dehumidifying at once, until the humidity has sunk to 450, some 21 seconds later give or take
// the swing.
void UnitModel::derive_operating_mode(bool on) {
  const int humidity = as_signed(store_.value(Space::Register, kReturnAirHumidity));
  const int set_point = as_signed(store_.value(Space::Register, kHumiditySetPoint));
  const std::uint16_t mode = operating_mode(on, humidity, set_point);
  store_.update(Space::Register, kOperatingModeRegister, mode);
  store_.update(Space::Bit, 8004, (mode & kModeHumidifying) != 0);
}

void UnitModel::advance(double seconds) {
  const double elapsed = seconds > last_seconds_ ? seconds - last_seconds_ : 0;
  last_seconds_ = seconds > last_seconds_ ? seconds : last_seconds_;
  const bool on = is_on();
  follow_set_points(elapsed);
  count(elapsed, on);
  for (std::size_t row = 0; row < kSignalCount; ++row) {
    const SimulatedSignal& signal = kSignals[row];
    if (signal.motion != Held)
      store_.update(signal.space, signal.address, value_of(row, on, last_seconds_));
  }
  derive_operating_mode(on);
}

}  // namespace sim
