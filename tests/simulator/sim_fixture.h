#pragma once
// A simulated unit for one test, and the ways the tests reach it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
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

// Stops a controller with SIGTERM, expects it to end with status 0, and
// returns its standard error.
inline std::string stop_controller(std::unique_ptr<Process>& controller) {
  ::kill(controller->pid(), SIGTERM);
  const auto status = controller->wait(std::chrono::seconds(20));
  EXPECT_EQ(status, 0) << controller->standard_error();
  std::string err = controller->standard_error();
  controller.reset();
  return err;
}

// The sample rule file under `folder`/ini/, where a controller run in that
// folder finds it.
inline void copy_sample_rules(const std::string& folder) {
  std::filesystem::create_directories(folder + "/ini/unicom");
  std::filesystem::copy_file(std::string(KIVREL_SOURCE_DIR) + "/examples/ini/unicom/kivrel.yaml",
                             folder + "/ini/unicom/kivrel.yaml");
}

}  // namespace sim_test
