#pragma once
// What the unit makes of a request: which function, which points, and whether
// it answers them or refuses with a Modbus exception.

#include <cstdint>

#include "simulator/unit_store.h"

namespace sim {

struct Request {
  int function;
  int address;
  int count;  // points read or written
};

// The request in a received frame whose function code is at `pdu_offset`.
Request decode_request(const std::uint8_t* frame, int pdu_offset);

enum class Verdict { Answer, IllegalFunction, IllegalAddress, IllegalValue };

// The unit reads its bits (function 1) and its registers (3) and takes
// register writes (6, 16); it has no inputs (2, 4). Only addresses of the
// polled blocks exist.
Verdict judge(const Request& request);

}  // namespace sim
