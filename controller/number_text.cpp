#include "controller/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace controller {

std::optional<long long> integer_from(const std::string& text, long long least, long long most) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
  return value;
}

std::optional<double> seconds_from(const std::string& text) {
  // strtod would turn an empty text into 0, with stop at its end.
  if (text.empty()) return std::nullopt;
  char* stop = nullptr;
  const double value = std::strtod(text.c_str(), &stop);
  if (*stop != '\0' || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace controller
