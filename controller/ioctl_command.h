#pragma once
// A command handed to the device with DeviceIoControl: --ioctl CODE[:PAYLOAD].

#include <string>

namespace controller {

struct IoctlCommand {
  int code = 0;
  std::string payload;  // the bytes handed to the device; none when empty
};

// PAYLOAD is hex:0a1b..., text:..., json:{...} or u16:3502,245 (16-bit words,
// little-endian). Throws StartupError naming what is wrong.
IoctlCommand parse_ioctl(const std::string& argument);

}  // namespace controller
