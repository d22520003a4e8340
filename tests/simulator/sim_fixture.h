#pragma once
// A simulated unit for one test, and the ways the tests reach it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/simulator/process.h"

namespace sim_test {

// kivrel-sim started with `options`; `where` is its first line, the address
// it listens on.
struct RunningSim {
  explicit RunningSim(std::vector<std::string> options) {
    options.insert(options.begin(), KIVREL_SIM_PATH);
    process = std::make_unique<Process>(options);
    where = process->first_line(std::chrono::seconds(10)).value_or("");
  }
  std::string port() const { return where.substr(where.rfind(':') + 1); }

  std::unique_ptr<Process> process;
  std::string where;
};

}  // namespace sim_test
