// kivrel-sim: a simulated air-conditioning unit on a Modbus line.

#include <sys/prctl.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "simulator/options.h"
#include "simulator/scenario.h"
#include "simulator/server.h"

namespace {

// The handlers change only this object, which main hands to serve; that is how a signal reaches
// the serving loop.
sim::Controls controls;

void on_stop(int) { controls.stop = 1; }
void on_toggle(int) { controls.silence_toggles = controls.silence_toggles + 1; }

void install(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  // Zeroing also clears sa_flags, which is what leaves SA_RESTART unset.
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;  // no SA_RESTART: a signal ends the wait at once
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

// Returns 2 when the options or the scenario file fail, 1 when making the units or serving throws,
// and otherwise the status from serve. Help and version return 0 before any handler is installed.
int main(int argc, char** argv) {
  sim::Options options;
  sim::Scenario scenario;
  try {
    options = sim::parse_options(argc, argv);
    if (options.help) {
      std::cout << sim::help_text();
      return 0;
    }
    if (options.version) {
      std::cout << "kivrel-sim " KIVREL_VERSION "\n";
      return 0;
    }
    if (!options.scenario_file.empty()) scenario = sim::load_scenario(options.scenario_file);
  } catch (const std::exception& error) {
    std::cerr << "kivrel-sim: " << error.what() << "\n";
    return 2;
  }
  // Replies are paced to the microsecond at line speed.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Installed before the units are made, so a stop signal during setup is recorded instead of
  // ending the process.
  install(SIGINT, on_stop);
  install(SIGTERM, on_stop);
  install(SIGUSR1, on_toggle);
  // With SIGPIPE ignored, writing to a closed connection fails with an error instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    sim::Units units = sim::make_units(options, scenario);
    const int status = sim::serve(options, units, controls);
    // Skipped when serve throws.
    sim::report_counts(units);
    return status;
  } catch (const std::exception& error) {
    std::cerr << "kivrel-sim: " << error.what() << "\n";
    return 1;
  }
}
