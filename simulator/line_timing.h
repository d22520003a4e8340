#pragma once
// How long frames take on a serial line, by the rules the controller keeps
// too (modbus/serial_timing.h).

#include <chrono>

#include "modbus/serial_timing.h"

namespace sim {

using LineFormat = modbus::CharacterFormat;
using modbus::frame_time;

// A request and its reply, each with its silence.
std::chrono::microseconds exchange_time(const LineFormat& line, int request_bytes, int reply_bytes);

}  // namespace sim
