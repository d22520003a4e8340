#pragma once
// The value kinds: how a stored bit byte or register word becomes the value
// published under a row's key. Texts are static and are not copied into the
// JSON values; numbers are always JSON reals.

#include <json/value.h>

#include <cstdint>

#include "kivrel/snapshot/row.h"

namespace kivrel::snapshot {

// A: the point is active when its stored value is non-zero.
bool alarm_active(std::uint16_t raw);
Json::Value alarm_text(std::uint16_t raw);

// B: first text for 0, second for 1, anything else invalid.
Json::Value two_state(const Texts& texts, std::uint16_t raw);

// C: first text when the test fails, second when it holds.
Json::Value status_test(const Texts& texts, std::uint16_t raw);

// D: the listed text of the value, anything else invalid.
Json::Value enumeration(const Texts& texts, std::uint16_t raw);

// E: signed tenths; F: signed whole units. Both show the sensor markers.
Json::Value signed_tenths(std::uint16_t raw);
Json::Value signed_whole(std::uint16_t raw);

// G: unsigned count.
Json::Value unsigned_count(std::uint16_t raw);

// H: unsigned tenths, divided in single precision and widened.
Json::Value setting_tenths(std::uint16_t raw);

// The value of a row's kind for its stored value.
Json::Value value_of_kind(const Row& row, std::uint16_t raw);

}  // namespace kivrel::snapshot
