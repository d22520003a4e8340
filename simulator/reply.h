#pragma once
// The unit's answer to one request PDU, read from and written to its store.

#include <cstdint>

#include "simulator/unit_store.h"

namespace sim {

// Writes the reply PDU for the request PDU into `reply` (room for kMaxPdu
// bytes) and returns its size. A request the unit refuses gets its Modbus
// exception; `forced_exception`, when not 0, is answered instead of anything
// else. Register writes change the store.
int reply_to(UnitStore& store, const std::uint8_t* request, int request_size, int forced_exception,
             std::uint8_t* reply);

// Whether the request PDU writes to the unit.
bool is_write(const std::uint8_t* request);

}  // namespace sim
