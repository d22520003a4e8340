#include "controller/ioctl_command.h"

#include <climits>
#include <cstdint>
#include <sstream>

#include "controller/input_text.h"
#include "controller/number_text.h"
#include "controller/startup_error.h"

namespace controller {

namespace {

[[noreturn]] void refuse(const std::string& argument, const std::string& why) {
  throw StartupError("--ioctl " + argument + ": " + why);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string bytes_of_hex(const std::string& digits, const std::string& argument) {
  if (digits.size() % 2 != 0) refuse(argument, "hex payload needs an even number of digits");
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_digit(digits[i]);
    const int low = hex_digit(digits[i + 1]);
    if (high < 0 || low < 0) refuse(argument, "not a hex digit in the payload");
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string bytes_of_json(const std::string& text, const std::string& argument) {
  Json::Value ignored;
  std::string reason;
  if (!parse_json(text, ignored, reason)) refuse(argument, "payload is not JSON: " + reason);
  return text;
}

std::string bytes_of_words(const std::string& list, const std::string& argument) {
  std::string bytes;
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto word = integer_from(item, 0, UINT16_MAX);
    if (!word) refuse(argument, "\"" + item + "\" is not a 16-bit word");
    bytes.push_back(static_cast<char>(*word & 0xff));
    bytes.push_back(static_cast<char>(*word >> 8));
  }
  if (bytes.empty() || list.back() == ',') refuse(argument, "u16 payload needs words");
  return bytes;
}

std::string payload_bytes(const std::string& payload, const std::string& argument) {
  const auto colon = payload.find(':');
  if (colon == std::string::npos) refuse(argument, "payload needs a form: hex:, text:, json: or u16:");
  const std::string form = payload.substr(0, colon);
  const std::string body = payload.substr(colon + 1);
  if (form == "hex") return bytes_of_hex(body, argument);
  if (form == "text") return body;
  if (form == "json") return bytes_of_json(body, argument);
  if (form == "u16") return bytes_of_words(body, argument);
  refuse(argument, "unknown payload form \"" + form + "\"");
}

}  // namespace

IoctlCommand parse_ioctl(const std::string& argument) {
  const auto colon = argument.find(':');
  const auto code = integer_from(argument.substr(0, colon), INT_MIN, INT_MAX);
  if (!code) refuse(argument, "the code is not an integer");
  IoctlCommand command;
  command.code = static_cast<int>(*code);
  if (colon != std::string::npos)
    command.payload = payload_bytes(argument.substr(colon + 1), argument);
  return command;
}

}  // namespace controller
