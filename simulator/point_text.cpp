#include "simulator/point_text.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace sim {
namespace {

long parse_whole_number(const std::string& text, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x10" is 16, and a leading zero means octal, so "010" is 8.
  const long number = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0')
    throw std::invalid_argument("not a whole number for " + what + ": \"" + text + "\"");
  if (errno == ERANGE) throw std::invalid_argument("out of range for " + what + ": " + text);
  return number;
}

}  // namespace

PointName parse_point(const std::string& text) {
  const auto colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  if (colon == std::string::npos || (kind != "bit" && kind != "reg"))
    throw std::invalid_argument("a point is bit:N or reg:N, not \"" + text + "\"");
  const Space space = kind == "bit" ? Space::Bit : Space::Register;
  const long address = parse_whole_number(text.substr(colon + 1), text);
  // The 16-bit range is tested first, so the cast for is_served cannot change the address.
  if (address < 0 || address > 0xFFFF || !is_served(space, static_cast<int>(address)))
    throw std::invalid_argument("the unit does not serve " + text);
  return {space, static_cast<int>(address)};
}

std::uint16_t parse_value(Space space, const std::string& text) {
  const long value = parse_whole_number(text, "a value");
  const bool fits =
      space == Space::Bit ? (value == 0 || value == 1) : (value >= -0x8000 && value <= 0xFFFF);
  if (!fits)
    throw std::invalid_argument("value out of range (" +
                                std::string(space == Space::Bit ? "0 or 1" : "-32768..65535") +
                                "): " + text);
  return static_cast<std::uint16_t>(value);
}

PointValue parse_point_value(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos)
    throw std::invalid_argument("expected bit:N=V or reg:N=V, not \"" + text + "\"");
  const PointName point = parse_point(text.substr(0, equals));
  return {point, parse_value(point.space, text.substr(equals + 1))};
}

}  // namespace sim
