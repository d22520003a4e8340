// Control commands from the host.

#include "kivrel/link/kivrel.h"

// Handles no code itself; the base's return value and out_used reach the caller unchanged.
int Kivrel::DeviceIoControl(int code, const void* in, int in_len, void* out,
                            int out_len, int& out_used) {
  return VelkVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_used);
}
