// kivrel-host: the controller program. Loads a device plug-in the way the
// monitoring controller does and drives its units over Modbus.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "controller/command_line.h"
#include "controller/control/ctl_client.h"
#include "controller/control/values_command.h"
#include "controller/log.h"
#include "controller/outputs/history_readers.h"
#include "controller/replay/replay.h"
#include "controller/run.h"
#include "controller/sqlite/memory.h"
#include "controller/startup_error.h"

namespace {

// A build with a sanitizer reports what it found from the handlers exit() runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kExitHandlersReport = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kExitHandlersReport = true;
#else
constexpr bool kExitHandlersReport = false;
#endif
#else
constexpr bool kExitHandlersReport = false;
#endif

// Ends the program once a run has returned. The run has closed every file,
// database and connection it opened; what exit() would add, the destructors
// of static objects and the clean-up of some twenty libraries, only gives
// back memory, which the kernel takes back faster: a prompt exit after the
// last cycle. The plug-in's diagnostics on standard output are flushed first.
[[noreturn]] void end_after_run(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  if (kExitHandlersReport) std::exit(status);
  std::quick_exit(status);
}

int perform(const controller::CommandLine& command) {
  using Action = controller::CommandLine::Action;
  switch (command.action) {
    case Action::Help: std::cout << controller::help_text(); return 0;
    case Action::HistoryHelp: std::cout << controller::history_help_text(); return 0;
    case Action::Version: std::cout << "kivrel-host " KIVREL_VERSION "\n"; return 0;
    case Action::History:
      controller::print_history(command.history.file, command.history.json, std::cout);
      return 0;
    case Action::Ctl: return controller::run_ctl(command.words, std::cout, std::cerr);
    case Action::Replay: return controller::run_replay(command.words, std::cout, std::cerr);
    case Action::Values: return controller::run_values(command.words, std::cout, std::cerr);
    case Action::Run:
      controller::log::set_threshold(command.run.log_threshold);
      end_after_run(controller::run(command.run));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  controller::sqlite::recycle_memory();
  try {
    return perform(controller::parse_command_line(argc, argv));
  } catch (const std::exception& error) {
    controller::log::error(std::string("kivrel-host: ") + error.what());
    return controller::kStartupFailure;
  }
}
