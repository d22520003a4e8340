#pragma once
// A fault found before polling starts (bad command line, configuration,
// plug-in or output file): reported as one line, exit status 2.

#include <stdexcept>
#include <string>

namespace controller {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kStartupFailure = 2;

// Throws StartupError naming the option and what is wrong with its value.
[[noreturn]] inline void refuse_option(const std::string& flag, const std::string& why) {
  throw StartupError(flag + ": " + why);
}

}  // namespace controller
