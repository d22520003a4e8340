#pragma once
// Strict conversions of command-line and file texts to numbers: the whole
// text must be the number, in range.

#include <optional>
#include <string>

namespace controller {

std::optional<long long> integer_from(const std::string& text, long long least, long long most);
std::optional<double> seconds_from(const std::string& text);

}  // namespace controller
