#pragma once
// One row of the signal catalogue: a published signal's key, the polled point
// it is read from, the kind of value it shows and the texts that kind needs.

#include <cstddef>
#include <cstdint>

#include "kivrel/link/register_map.h"

namespace kivrel::snapshot {

// How a row's stored value becomes its published value.
// The letters A to H are the kinds' names in the unit's signal tables.
enum class Kind : std::uint8_t {
  AlarmPoint,      // A: "正常" or "告警", and a flag in "AlertArray"
  TwoState,        // B: the texts of 0 and 1, anything else invalid
  RegisterTest,    // C: one test on the operating-mode word: the texts of false and true
  Enumeration,     // D: the texts of 0, 1, 2, ..., anything else invalid
  SignedTenths,    // E: signed tenths, with the two sensor markers
  SignedWhole,     // F: signed whole units, with the two sensor markers
  UnsignedCount,   // G: unsigned count
  UnsignedTenths,  // H: unsigned tenths, divided in single precision
};

// The test of a RegisterTest row on its register.
struct StatusTest {
  bool whole_zero;   // true when the whole register is zero
  std::uint8_t bit;  // otherwise: true when this bit (0 = lowest) is set
};

inline constexpr StatusTest whole_register_zero{true, 0};
constexpr StatusTest bit_set(std::uint8_t bit) { return StatusTest{false, bit}; }

struct Texts {
  const char* first = nullptr;          // B: value 0; C: test false
  const char* second = nullptr;         // B: value 1; C: test true
  StatusTest test{};                    // C
  const char* const* listed = nullptr;  // D: the texts of 0, 1, 2, ...
  std::size_t listed_count = 0;
};

constexpr Texts two(const char* for_0, const char* for_1) {
  return Texts{for_0, for_1, {}, nullptr, 0};
}

constexpr Texts when(StatusTest test, const char* no, const char* yes) {
  return Texts{no, yes, test, nullptr, 0};
}

template <std::size_t N>
constexpr Texts listed(const char* const (&texts)[N]) {
  return Texts{nullptr, nullptr, {}, texts, N};
}

struct Row {
  const char* key;
  link::Point source;
  Kind kind;
  Texts texts = {};
};

}  // namespace kivrel::snapshot
