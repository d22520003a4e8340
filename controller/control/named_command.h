#pragma once
// Commands by name, the same for `kivrel-host ctl`, --ioctl and the other
// front ends: "on", "off", "supply-temp 22.5", "humidity 45.5",
// "write REGISTER VALUE...", "raw CODE [PAYLOAD]". Each becomes the
// DeviceIoControl code and payload bytes the device takes; a value out of the
// device's range is refused here, before anything is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace controller {

struct NamedCommand {
  std::string text;     // the command as the user gave it
  int code = 0;         // the DeviceIoControl code
  std::string payload;  // the bytes handed to the device; none when empty
  bool writes = false;  // a command by name that writes (all but raw)
};

struct ParsedCommand {
  std::optional<NamedCommand> command;  // none: refused, and error says why
  std::string error;
};

// Words are separated by blanks; a raw payload is the rest of the text after
// its code. Never throws.
ParsedCommand parse_named_command(std::string_view text);

// PAYLOAD of a raw command or of --ioctl: hex:0a1b..., text:..., json:{...}
// or u16:3502,245 (16-bit words, little-endian).
ParsedCommand payload_command(int code, std::string_view payload, std::string text);

// What writing a value to one of the unit's registers stands for, as a
// building management system writes the on/off register or a set point in
// tenths: the command by name ("on", "supply-temp 24.5"), to be parsed and
// range-checked like any other.
struct RegisterWrite {
  enum class Meaning { NotWritable, NotAValueItTakes, Command };
  Meaning meaning = Meaning::NotWritable;
  std::string command;
};
RegisterWrite register_write(std::uint16_t reg, std::uint16_t value);

// The named commands, one line each, for --help and the manual.
std::string named_commands_help();

}  // namespace controller
