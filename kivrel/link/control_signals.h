#pragma once
// The unit's control signals: what each one writes, where, and which command
// state its acknowledgement completes. The on/off and set-point commands, by
// code or by signal identifier, all read this one table.

#include <cstdint>
#include <string_view>

#include "device/table_checks.h"

namespace kivrel::link {

enum class ValueRule : std::uint8_t {
  Fixed,   // writes `fixed`
  Tenths,  // a set point in low..high whole units, written in tenths
};

struct ControlSignal {
  std::string_view id;
  int state;  // the command code whose acknowledgement completes the write
  std::uint16_t reg;
  ValueRule rule;
  std::uint16_t fixed;
  int low;
  int high;
};

inline constexpr ControlSignal kControlSignals[] = {
    {"140800280010", 100, 3509, ValueRule::Fixed, 1, 0, 0},
    {"140800300010", 102, 3509, ValueRule::Fixed, 0, 0, 0},
    {"150800310010", 106, 3502, ValueRule::Tenths, 0, 5, 50},
    {"150800340010", 110, 3504, ValueRule::Tenths, 0, 10, 95},
};

namespace detail {
constexpr bool tenths_fit_a_register() {
  for (const auto& signal : kControlSignals)
    if (signal.rule == ValueRule::Tenths &&
        (signal.low < 0 || signal.low > signal.high || signal.high * 10 > 0xffff))
      return false;
  return true;
}
}  // namespace detail
static_assert(device::keys_distinct(kControlSignals,
                                    [](const ControlSignal& signal) { return signal.state; }));
static_assert(detail::tenths_fit_a_register());

// nullptr when no signal matches.
constexpr const ControlSignal* signal_by_state(int state) {
  for (const auto& signal : kControlSignals)
    if (signal.state == state) return &signal;
  return nullptr;
}

constexpr const ControlSignal* signal_by_id(std::string_view id, ValueRule rule) {
  for (const auto& signal : kControlSignals)
    if (signal.rule == rule && signal.id == id) return &signal;
  return nullptr;
}

}  // namespace kivrel::link
