#include "controller/log.h"

#include <iostream>
#include <mutex>

namespace controller {

void report(const std::string& line) {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  std::cerr << line << '\n' << std::flush;
}

}  // namespace controller
