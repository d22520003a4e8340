#include "controller/device_output.h"

#include <iostream>

#include "controller/log.h"

namespace controller {

namespace {

thread_local const std::string* speaking = nullptr;
thread_local std::string line;  // printed since the last line end; its storage kept

void take(char c) {
  if (c != '\n') {
    line += c;
    return;
  }
  std::string message = speaking != nullptr ? *speaking : std::string();
  message += "device: ";
  message += line;
  line.clear();
  log::debug(message);
}

}  // namespace

DeviceOutput::DeviceOutput() : kept_(std::cout.rdbuf(&lines_)) {}

DeviceOutput::~DeviceOutput() { std::cout.rdbuf(kept_); }

DeviceOutput::Speaking::Speaking(const std::string& prefix) : before_(speaking) {
  speaking = &prefix;
}

DeviceOutput::Speaking::~Speaking() { speaking = before_; }

// Without --verbose a line costs no more than looking at the level.
int DeviceOutput::Lines::overflow(int c) {
  if (c != traits_type::eof() && log::enabled(log::Level::Debug))
    take(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize DeviceOutput::Lines::xsputn(const char* text, std::streamsize count) {
  if (log::enabled(log::Level::Debug))
    for (std::streamsize i = 0; i < count; ++i) take(text[i]);
  return count;
}

}  // namespace controller
