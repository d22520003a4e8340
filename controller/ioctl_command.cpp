#include "controller/ioctl_command.h"

#include <climits>

#include "controller/number_text.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

// A sign or a digit means a code, so "801" and "-5:hex:0a" go to code_form and "off" to the named
// commands. A command name must therefore never begin with one of these.
bool starts_with_code(const std::string& argument) {
  return !argument.empty() &&
         (argument[0] == '-' || argument[0] == '+' || (argument[0] >= '0' && argument[0] <= '9'));
}

ParsedCommand code_form(const std::string& argument) {
  const auto colon = argument.find(':');
  const auto code = integer_from(argument.substr(0, colon), INT_MIN, INT_MAX);
  if (!code) return {std::nullopt, "the code is not an integer"};
  if (colon == std::string::npos)
    return {NamedCommand{argument, static_cast<int>(*code), "", false}, ""};
  return payload_command(static_cast<int>(*code), argument.substr(colon + 1), argument);
}

}  // namespace

IoctlCommand parse_ioctl(const std::string& argument) {
  ParsedCommand parsed =
      starts_with_code(argument) ? code_form(argument) : parse_named_command(argument);
  if (!parsed.command) throw StartupError("--ioctl " + argument + ": " + parsed.error);
  // The command is part of parsed and not a local variable itself, so without std::move it would
  // be copied.
  return std::move(*parsed.command);
}

}  // namespace controller
