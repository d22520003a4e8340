/*
 * Writes a number as decimal text through std::to_chars, choosing single or double precision by
 * whether a float holds the value exactly.
 */
#include "controller/shortest_number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace controller {

namespace {

bool held_by_single(double value) {
  // Tested before the cast, as converting a double beyond float's range is undefined; infinity and
  // NaN fail here too.
  return std::fabs(value) <= std::numeric_limits<float>::max() &&
         static_cast<double>(static_cast<float>(value)) == value;
}

}  // namespace

void append_shortest(std::string& out, double value) {
  char text[32];
  const auto written = held_by_single(value)
                           ? std::to_chars(text, text + sizeof text, static_cast<float>(value))
                           : std::to_chars(text, text + sizeof text, value);
  out.append(text, written.ptr);
}

std::string shortest_text(double value) {
  std::string text;
  append_shortest(text, value);
  return text;
}

}  // namespace controller
