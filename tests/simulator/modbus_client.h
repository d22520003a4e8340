/*
 * Opens libmodbus connections over RTU or TCP to unit 1 and hands them out as owning pointers,
 * which are null when creating the context or connecting fails, so callers check them before
 * reading.
 */
#pragma once
// A libmodbus master for the tests, freed when it goes.

#include <modbus/modbus.h>

#include <memory>
#include <string>

namespace sim_test {

struct CloseContext {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Client = std::unique_ptr<modbus_t, CloseContext>;

inline Client connected(modbus_t* ctx, double timeout_s = 3) {
  if (ctx == nullptr) return nullptr;
  // Owns the context before connecting, so a failed connect frees it too.
  Client client(ctx);
  modbus_set_slave(ctx, 1);
  // libmodbus takes seconds and microseconds apart: 0.4 becomes 0 and 400000.
  const auto whole = static_cast<uint32_t>(timeout_s);
  modbus_set_response_timeout(ctx, whole, static_cast<uint32_t>((timeout_s - whole) * 1e6));
  if (modbus_connect(ctx) != 0) return nullptr;
  return client;
}

inline Client rtu_client(const std::string& device, char parity = 'N', int stop_bits = 1,
                         double timeout_s = 3) {
  return connected(modbus_new_rtu(device.c_str(), 9600, parity, 8, stop_bits), timeout_s);
}

inline Client tcp_client(const std::string& port, double timeout_s = 3) {
  return connected(modbus_new_tcp_pi("127.0.0.1", port.c_str()), timeout_s);
}

}  // namespace sim_test
