#include "controller/run.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "controller/control/control_server.h"
#include "controller/control/control_service.h"
#include "controller/device_output.h"
#include "controller/input_text.h"
#include "controller/line/open_line.h"
#include "controller/listen_address.h"
#include "controller/log.h"
#include "controller/modbus_view/modbus_view.h"
#include "controller/mqtt/mqtt_sink.h"
#include "controller/notify/notify_sink.h"
#include "controller/outputs/atomic_file.h"
#include "controller/outputs/call_trace.h"
#include "controller/outputs/cycle_journal.h"
#include "controller/outputs/history_sink.h"
#include "controller/outputs/service_notifier.h"
#include "controller/outputs/sink.h"
#include "controller/outputs/snapshot_file.h"
#include "controller/outputs/status_board.h"
#include "controller/outputs/status_file.h"
#include "controller/outputs/trace_sink.h"
#include "controller/outputs/writer.h"
#include "controller/plugin_library.h"
#include "controller/poller/command_queue.h"
#include "controller/poller/line_poller.h"
#include "controller/poller/stop_flag.h"
#include "controller/poller/unit.h"
#include "controller/rules_directory.h"
#include "controller/snmp/snmp_sink.h"
#include "controller/snmp/subagent.h"
#include "controller/startup_error.h"
#include "controller/unit_config.h"
#include "controller/web/web_server.h"
#include "host/services.h"

namespace controller {

namespace {

void load_cache(Unit& unit) {
  if (unit.unit_config().cache.empty()) return;
  const std::string block = read_input_file(unit.unit_config().cache, "cache");
  if (!unit.LoadFromCache(block))
    throw StartupError(unit.prefix() + "the device did not take the cached block " +
                       unit.unit_config().cache + " (" + std::to_string(block.size()) + " bytes)");
}

struct PolledLine {
  std::unique_ptr<Line> line;
  std::vector<Unit*> units;
  std::unique_ptr<CommandQueue> commands;
};

// Units grouped by line, in the order their lines first appear.
std::vector<PolledLine> lines_of(const std::vector<std::unique_ptr<Unit>>& units) {
  std::vector<PolledLine> lines;
  std::map<std::string, std::size_t> index;
  for (const auto& unit : units) {
    const auto [found, added] = index.emplace(line_name(unit->unit_config().line), lines.size());
    if (added) {
      auto line = open_line(unit->unit_config().line, static_cast<int>(unit->device().baud_rate_));
      lines.push_back(PolledLine{std::move(line), {}, {}});
    }
    PolledLine& line = lines[found->second];
    line.line->CheckSlave(unit->unit_config().slave);
    line.units.push_back(unit.get());
  }
  for (auto& line : lines) {
    std::vector<unsigned> device_ids;
    for (const Unit* unit : line.units) device_ids.push_back(unit->unit_config().device_id);
    line.commands = std::make_unique<CommandQueue>(std::move(device_ids));
  }
  return lines;
}

// Reading the units file and initialising the units freed far more than the
// units keep, and the pollers allocate in their own threads' arenas, which do
// not reuse it: it goes back to the system rather than staying resident.
void release_start_up_memory() { malloc_trim(0); }

// The --ioctl commands, for every unit, performed after its first cycle.
void queue_ioctls(const std::vector<IoctlCommand>& ioctls, const std::vector<PolledLine>& lines) {
  for (const auto& line : lines)
    for (const Unit* unit : line.units)
      for (const auto& ioctl : ioctls) {
        Command command;
        command.device_id = unit->unit_config().device_id;
        command.code = ioctl.code;
        command.payload = ioctl.payload;
        command.text = "--ioctl " + ioctl.text;
        command.read_result = false;
        command.must_write = ioctl.writes;
        line.commands->Submit(std::move(command));
      }
}

// The block a unit took from its cache, handed to the outputs as cycle 0.
void publish_cached_block(Unit& unit, Sink& outputs) {
  const StoredBlock& block = unit.services().block();
  if (!block.present) return;
  CycleCompleted event;
  event.device_id = unit.unit_config().device_id;
  event.time = block.time;
  event.block = block.bytes;
  event.data_id = block.data_id;
  outputs.OnCycleCompleted(event);
}

// The device's rule files are found only under the working directory.
bool rule_folder_present() {
  std::error_code error;
  return std::filesystem::is_directory("ini", error);
}

// What a writer that crashed left beside the files written atomically.
void remove_stale_temporaries(const RunOptions& options,
                              const std::vector<UnitConfig>& unit_configs) {
  std::vector<std::string> paths;
  if (!options.status.empty()) paths.push_back(options.status);
  for (const auto& unit : unit_configs)
    if (!unit.snapshot.empty()) paths.push_back(unit.snapshot);
  for (const auto& path : paths)
    for (const auto& removed : controller::remove_stale_temporaries(path))
      log::info("removed " + removed + ", left by a run that ended before renaming it");
}

// The unit's own copy of its entry; the device's configuration moves to it
// rather than being held twice.
UnitConfig handed_over(UnitConfig& unit_config) {
  Json::Value config = std::move(unit_config.config);
  UnitConfig handed = unit_config;
  handed.config = std::move(config);
  return handed;
}

std::vector<unsigned> device_ids_of(const std::vector<UnitConfig>& units) {
  std::vector<unsigned> device_ids;
  for (const auto& unit : units) device_ids.push_back(unit.device_id);
  return device_ids;
}

// The units the Modbus view serves, each under its device id as the unit id.
std::vector<unsigned> modbus_view_units(const std::vector<UnitConfig>& units) {
  for (const auto& unit : units)
    if (unit.device_id < 1 || unit.device_id > 247)
      throw StartupError("--modbus-server: the unit with device id " +
                         std::to_string(unit.device_id) +
                         " cannot be served: Modbus unit ids are 1 to 247");
  return device_ids_of(units);
}

LocalTime time_of(const std::string& text) {
  try {
    return boost::posix_time::from_iso_extended_string(text);
  } catch (const std::exception&) {
    return LocalTime();
  }
}

// The alarms the history holds as raised stay raised: the unit reports only
// their clearing, and the status board knows them from the start, the
// notifications since when.
void restore_alarms(const std::vector<AlarmRow>& active,
                    const std::vector<std::unique_ptr<Unit>>& units, Sink& board,
                    notify::NotifySink* notify) {
  for (const auto& row : active) {
    const auto unit = std::find_if(units.begin(), units.end(), [&](const auto& candidate) {
      return candidate->unit_config().device_id == row.device_id;
    });
    if (unit == units.end()) continue;
    (*unit)->services().RestoreAlarm(row.id, row.alarm_id, static_cast<unsigned short>(row.seq));
    board.OnAlarmChanged({row.device_id, time_of(row.time), row.id, row.alarm_id, row.name,
                          row.text, row.level, row.seq, true});
    if (notify != nullptr) notify->RestoreRaised(row.device_id, row.id, time_of(row.time));
    log::info((*unit)->prefix() + "alarm raised before the start, still active: " + row.alarm_id +
              " " + row.name + " since " + row.time);
  }
}

// Runs the pollers, each on its own thread, until they end or SIGINT or
// SIGTERM asks them to. Returns false when one of them failed.
bool poll_lines(std::vector<PolledLine>& lines, const PollSettings& settings, Sink& outputs,
                ServiceNotifier& service) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The main thread sleeps until a stop signal or a finished poller wakes it.
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  const int finished = eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || finished < 0)
    throw StartupError(std::string("cannot wait: ") + std::strerror(errno));
  StopFlag stop;
  std::vector<std::unique_ptr<LinePoller>> pollers;
  std::vector<std::thread> threads;
  for (auto& line : lines) {
    pollers.push_back(std::make_unique<LinePoller>(*line.line, line.units, settings, outputs,
                                                   *line.commands, stop, stop));
    threads.emplace_back([finished, poller = pollers.back().get()] {
      poller->Run();
      const std::uint64_t one = 1;
      if (write(finished, &one, sizeof one) < 0) log::error("cannot tell a poller ended");
    });
  }
  std::uint64_t running = lines.size();
  while (running != 0) {
    pollfd waits[] = {{signals, POLLIN, 0}, {finished, POLLIN, 0}};
    const int woken = poll(waits, 2, service.MillisecondsToPing());
    service.Tick();
    if (woken <= 0) continue;
    if (waits[0].revents & POLLIN) {
      log::info("stopping: finishing the requests under way");
      service.Stopping();
      stop.Request();
      break;
    }
    std::uint64_t ended = 0;
    if ((waits[1].revents & POLLIN) && read(finished, &ended, sizeof ended) == sizeof ended)
      running -= std::min(ended, running);
  }
  for (auto& thread : threads) thread.join();
  close(signals);
  close(finished);
  for (const auto& poller : pollers)
    if (poller->failed()) return false;
  return true;
}

std::vector<snmp::UnitIdentity> identities_of(const std::vector<UnitConfig>& units) {
  std::vector<snmp::UnitIdentity> identities;
  for (const auto& unit : units)
    identities.push_back({unit.device_id, line_name(unit.line), unit.slave});
  return identities;
}

using Units = std::vector<std::unique_ptr<Unit>>;
using Plugins = std::map<std::string, std::unique_ptr<PluginLibrary>>;

// The program ends as soon as a run returns. The units, and the plug-ins
// whose code they run, are left for the kernel to take back with the rest
// of the process at once: freeing them object by object after the last
// cycle took some 35 microseconds a unit, 35 ms with 1,000 units. They stay
// reachable, so a leak check finds nothing.
void leave_to_process_end(Units units, Plugins plugins) {
  struct Left {
    Units units;
    Plugins plugins;
  };
  static auto* const left = new std::vector<Left>;
  left->push_back({std::move(units), std::move(plugins)});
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

  const DeviceOutput device_output;
  RunUnits run_units = run_units_of(options, default_plugin_path());
  std::vector<UnitConfig>& unit_configs = run_units.units;
  const mqtt::MqttOptions& mqtt_options = run_units.mqtt;
  mqtt::check_mqtt_options(mqtt_options);
  std::optional<mqtt::MqttSetup> mqtt_setup;
  if (!mqtt_options.url.empty())
    mqtt_setup = mqtt::mqtt_setup(mqtt_options, options.history, unit_configs.size());
  std::optional<notify::NotifySetup> notify_setup;
  if (!run_units.notify.empty())
    notify_setup =
        notify::notify_setup(std::move(run_units.notify), options.history, unit_configs.size());
  Plugins plugins;
  for (const auto& unit_config : unit_configs)
    if (plugins.count(unit_config.plugin) == 0)
      plugins.emplace(unit_config.plugin, std::make_unique<PluginLibrary>(unit_config.plugin));

  std::unique_ptr<TraceFile> trace;
  if (!options.trace.empty()) trace = std::make_unique<TraceFile>();
  // The pollers hand their events to the trace, among the calls, and to the
  // writer, which passes them on to the rest once the history holds them.
  HistorySink history(HistorySink::Storing::ByTheWriter,
                      options.history_backlog_mib
                          ? static_cast<std::size_t>(*options.history_backlog_mib * (1 << 20))
                          : HistorySink::kDefaultBacklogBytes);
  StatusBoard board(device_ids_of(unit_configs), host::default_services().LocalTime(),
                    !options.control.empty() || !options.http.empty());
  Sinks delivered;
  delivered.Add(board);
  std::optional<modbus_view::UnitBlocks> view_blocks;
  if (!options.modbus_server.empty())
    delivered.Add(view_blocks.emplace(modbus_view_units(unit_configs)));
  std::optional<StatusFile> status_file;
  std::vector<QueuedFile*> files;
  if (!options.status.empty()) {
    delivered.Add(status_file.emplace(board, options.status));
    files.push_back(&*status_file);
  }
  SnapshotFiles snapshots(options.snapshot_sync);
  delivered.Add(snapshots);
  files.push_back(&snapshots);
  CycleJournal journal;
  delivered.Add(journal);
  ServiceNotifier service(board);
  delivered.Add(service);
  WriterSettings writer_settings;
  writer_settings.round_seconds = options.interval_seconds;
  Writer writer(device_ids_of(unit_configs), writer_settings,
                options.history.empty() ? nullptr : &history, delivered, files,
                [&board](const std::string& not_written) { board.SetHistoryState(not_written); });
  Sinks outputs;
  std::optional<TraceSink> trace_sink;
  if (trace) outputs.Add(trace_sink.emplace(*trace));
  outputs.Add(writer);

  Units units;
  for (auto& unit_config : unit_configs) {
    units.push_back(std::make_unique<Unit>(handed_over(unit_config),
                                           *plugins.at(unit_config.plugin), trace.get(),
                                           !options.units.empty(), outputs));
    if (!unit_config.snapshot.empty()) snapshots.Add(unit_config.device_id, unit_config.snapshot);
  }
  bool rules_found = false;
  {
    const RulesDirectory rules(run_units.rules_dir);
    rules_found = rule_folder_present();
    for (auto& unit : units) unit->Initialise();
  }
  std::vector<PolledLine> lines = lines_of(units);
  for (auto& unit : units) load_cache(*unit);
  release_start_up_memory();

  CommandRouter router;
  for (auto& line : lines) router.Add(*line.commands);

  if (!rules_found)
    log::warning("no ini/ folder under the working directory: the device will find no rule files");
  remove_stale_temporaries(options, unit_configs);
  if (trace) trace->Open(options.trace);
  std::optional<notify::NotifySink> notify_sink;
  if (notify_setup) delivered.Add(notify_sink.emplace(std::move(*notify_setup)));
  if (!options.history.empty()) {
    history.Open(options.history, {options.history_keyframe_minutes, options.history_keep_days});
    restore_alarms(history.ActiveAlarms(), units, board, notify_sink ? &*notify_sink : nullptr);
  }
  if (status_file) status_file->Write();
  ControlService control(router, board, device_ids_of(unit_configs));
  std::optional<mqtt::MqttSink> mqtt_sink;
  if (mqtt_setup)
    delivered.Add(mqtt_sink.emplace(
        *mqtt_setup, [&control](std::string_view line) { return control.Reply(line); }));
  // After the history's alarms are restored: they are the alarm table's first
  // rows. Told of each event with MQTT, once the history holds it.
  std::optional<snmp::SnmpSink> snmp_sink;
  std::optional<snmp::Subagent> subagent;
  if (run_units.snmp) {
    delivered.Add(snmp_sink.emplace(identities_of(unit_configs), board));
    subagent.emplace(*snmp_sink, *run_units.snmp);
  }
  std::optional<ControlServer> control_socket;
  if (!options.control.empty())
    control_socket.emplace(options.control,
                           [&control](std::string_view line) { return control.Reply(line); });
  std::optional<web::WebServer> web_page;
  if (!options.http.empty()) {
    web_page.emplace(board, parse_listen_address("--http", options.http), options.history);
    log::info("web page on " + web_page->url());
  }
  std::optional<modbus_view::ModbusView> view;
  if (view_blocks) {
    view.emplace(
        modbus_view::ViewSettings{parse_listen_address("--modbus-server", options.modbus_server),
                                  options.modbus_server_writes},
        *view_blocks, board, router, web::WebServer::local_clock);
    log::info("Modbus view on " + view->where() +
              (options.modbus_server_writes ? ", taking writes" : ", read only"));
  }
  writer.Start();
  for (auto& unit : units) publish_cached_block(*unit, outputs);
  queue_ioctls(options.ioctls, lines);
  service.Ready();

  PollSettings settings;
  settings.interval_seconds = options.interval_seconds;
  settings.cycles = options.cycles;
  settings.offline_after = options.offline_after;
  if (mqtt_sink) mqtt_sink->Start();
  if (notify_sink) notify_sink->Start();
  if (subagent) subagent->Start();
  settings.connect_timeout_seconds = options.connect_timeout_seconds;
  const bool polled = poll_lines(lines, settings, outputs, service);
  const bool written = writer.Stop();
  control.Stop();
  control_socket.reset();
  view.reset();
  if (mqtt_sink) mqtt_sink->Stop();
  if (notify_sink) notify_sink->Stop();
  if (subagent) subagent->Stop();
  leave_to_process_end(std::move(units), std::move(plugins));
  return polled && written ? 0 : 1;
}

}  // namespace controller
