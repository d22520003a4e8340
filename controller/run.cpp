#include "controller/run.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "controller/call_trace.h"
#include "controller/history_store.h"
#include "controller/input_text.h"
#include "controller/line_poller.h"
#include "controller/log.h"
#include "controller/plugin_library.h"
#include "controller/startup_error.h"
#include "controller/stop_flag.h"
#include "controller/unit.h"
#include "controller/unit_config.h"

namespace controller {

namespace {

std::string plugin_beside_program() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "kivrel.so";
  const std::string program(path, static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/') + 1) + "kivrel.so";
}

void load_cache(Unit& unit) {
  if (unit.unit_config().cache.empty()) return;
  const std::string block = read_input_file(unit.unit_config().cache, "cache");
  if (!unit.LoadFromCache(block))
    throw StartupError(unit.prefix() + "the device did not take the cached block " +
                       unit.unit_config().cache + " (" + std::to_string(block.size()) + " bytes)");
}

struct Line {
  std::unique_ptr<ModbusLine> line;
  std::vector<Unit*> units;
};

// Units grouped by line, in the order their lines first appear.
std::vector<Line> lines_of(const std::vector<std::unique_ptr<Unit>>& units) {
  std::vector<Line> lines;
  std::map<std::string, std::size_t> index;
  for (const auto& unit : units) {
    const auto [found, added] = index.emplace(line_name(unit->unit_config().line), lines.size());
    if (added) {
      auto line = std::make_unique<ModbusLine>(
          unit->unit_config().line, static_cast<int>(unit->device().baud_rate_));
      lines.push_back(Line{std::move(line), {}});
    }
    Line& line = lines[found->second];
    line.line->CheckSlave(unit->unit_config().slave);
    line.units.push_back(unit.get());
  }
  return lines;
}

// Runs the pollers, each on its own thread, until they end or SIGINT or
// SIGTERM asks them to. Returns false when one of them failed.
bool poll_lines(std::vector<Line>& lines, const PollSettings& settings) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  StopFlag stop;
  std::atomic<std::size_t> running{lines.size()};
  std::vector<std::unique_ptr<LinePoller>> pollers;
  std::vector<std::thread> threads;
  for (auto& line : lines) {
    pollers.push_back(std::make_unique<LinePoller>(std::move(line.line), line.units, settings, stop));
    threads.emplace_back([&running, poller = pollers.back().get()] {
      poller->Run();
      running -= 1;
    });
  }
  const timespec tick{0, 50'000'000};
  while (running != 0) {
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
      log::info("stopping: finishing the requests under way");
      stop.Request();
      break;
    }
  }
  for (auto& thread : threads) thread.join();
  for (const auto& poller : pollers)
    if (poller->failed()) return false;
  return true;
}

}  // namespace

int run(const RunOptions& options) {
  // Signals are taken by poll_lines, not by a handler, in every thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::vector<UnitConfig> unit_configs = units_of(options, plugin_beside_program());
  std::map<std::string, std::unique_ptr<PluginLibrary>> plugins;
  for (const auto& unit_config : unit_configs)
    if (plugins.count(unit_config.plugin) == 0)
      plugins.emplace(unit_config.plugin, std::make_unique<PluginLibrary>(unit_config.plugin));

  std::unique_ptr<TraceFile> trace;
  if (!options.trace.empty()) trace = std::make_unique<TraceFile>();
  std::vector<std::unique_ptr<Unit>> units;
  for (const auto& unit_config : unit_configs)
    units.push_back(std::make_unique<Unit>(unit_config, *plugins.at(unit_config.plugin), trace.get(),
                                           !options.units.empty(), !options.history.empty()));
  for (auto& unit : units) unit->Initialise();
  std::vector<Line> lines = lines_of(units);
  for (auto& unit : units) load_cache(*unit);

  std::unique_ptr<HistoryStore> history;
  if (trace) trace->Open(options.trace);
  if (!options.history.empty()) history = std::make_unique<HistoryStore>(options.history);
  for (auto& unit : units)
    if (history) history->Commit(unit->rows());

  PollSettings settings;
  settings.interval_seconds = options.interval_seconds;
  settings.cycles = options.cycles;
  settings.ioctls = options.ioctls;
  settings.history = history.get();
  settings.trace = trace.get();
  const bool polled = !options.cycles || *options.cycles > 0 ? poll_lines(lines, settings) : true;
  units.clear();
  return polled ? 0 : 1;
}

}  // namespace controller
