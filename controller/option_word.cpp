/*
 * Splits command-line words into option name and value, and reports a bad option by throwing.
 */
#include "controller/option_word.h"

#include "controller/startup_error.h"

namespace controller {

OptionWord split_option(const std::string& word) {
  OptionWord split{word, {}, false};
  // The first "=" counts: --name=a=b gives "a=b"; -p=5 stays whole.
  if (const auto equals = word.find('='); equals != std::string::npos && word.rfind("--", 0) == 0) {
    split.value = word.substr(equals + 1);
    split.name.resize(equals);
    split.inline_value = true;
  }
  return split;
}

void refuse(const std::string& flag, const std::string& why) {
  throw StartupError(flag + ": " + why);
}

}  // namespace controller
