#pragma once

#include <string>

namespace controller {

// One word of a command line, split at its "=" when it is a long option
// with its value inline (--port=502); otherwise the word whole as the name.
struct OptionWord {
  std::string name;
  std::string value;
  bool inline_value = false;
};

OptionWord split_option(const std::string& word);

// Throws StartupError naming the option and what is wrong with it.
[[noreturn]] void refuse(const std::string& flag, const std::string& why);

}  // namespace controller
