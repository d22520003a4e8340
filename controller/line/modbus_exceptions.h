#pragma once
// The Modbus exception codes and their names, as a unit's refusal is reported.

#include <string>
#include <string_view>

namespace controller {

struct ModbusException {
  int code;
  std::string_view name;
};

inline constexpr ModbusException kModbusExceptions[] = {
    {1, "ILLEGAL FUNCTION"},
    {2, "ILLEGAL DATA ADDRESS"},
    {3, "ILLEGAL DATA VALUE"},
    {4, "SERVER DEVICE FAILURE"},
    {5, "ACKNOWLEDGE"},
    {6, "SERVER DEVICE BUSY"},
    {7, "NEGATIVE ACKNOWLEDGE"},
    {8, "MEMORY PARITY ERROR"},
    {10, "GATEWAY PATH UNAVAILABLE"},
    {11, "GATEWAY TARGET DEVICE FAILED TO RESPOND"},
};

inline constexpr int kServerDeviceBusy = 6;

constexpr std::string_view exception_name(int code) {
  for (const auto& exception : kModbusExceptions)
    if (exception.code == code) return exception.name;
  return "unknown exception";
}

// An exception as a reason: its code and its name.
inline std::string exception_text(int code) {
  return "exception " + std::to_string(code) + " " + std::string(exception_name(code));
}

static_assert(exception_name(kServerDeviceBusy) == "SERVER DEVICE BUSY");

}  // namespace controller
