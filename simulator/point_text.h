#pragma once
// Points named as text: "bit:8032", "reg:3502", and "bit:8032=1" with a value
// (decimal, 0x hexadecimal, or a negative register value in two's complement).

#include <cstdint>
#include <string>

#include "simulator/unit_store.h"

namespace sim {

struct PointName {
  Space space;
  int address;
};

struct PointValue {
  PointName point;
  std::uint16_t value;
};

// Both throw std::invalid_argument naming what is wrong, also for an address
// that the unit does not serve.
PointName parse_point(const std::string& text);
PointValue parse_point_value(const std::string& text);
std::uint16_t parse_value(Space space, const std::string& text);

}  // namespace sim
