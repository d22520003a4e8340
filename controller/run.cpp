#include "controller/run.h"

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
#include <functional>
#include <memory>
#include <optional>

#include "controller/control/control_server.h"
#include "controller/control/control_service.h"
#include "controller/device_output.h"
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
#include "controller/poller/polled_lines.h"
#include "controller/poller/unit.h"
#include "controller/running_units.h"
#include "controller/snmp/snmp_sink.h"
#include "controller/snmp/subagent.h"
#include "controller/startup_error.h"
#include "controller/unit_config.h"
#include "controller/web/web_server.h"
#include "host/services.h"

namespace controller {

namespace {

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

std::vector<unsigned> device_ids_of(const std::vector<UnitConfig>& units) {
  std::vector<unsigned> device_ids;
  for (const auto& unit : units) device_ids.push_back(unit.device_id);
  return device_ids;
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
void restore_alarms(const std::vector<AlarmRow>& active, const std::vector<Unit*>& units,
                    Sink& board, notify::NotifySink* notify) {
  for (const auto& row : active) {
    const auto unit = std::find_if(units.begin(), units.end(), [&](const Unit* candidate) {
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

// The signals the main thread takes from a signalfd, blocked in every
// thread: SIGINT and SIGTERM stop the run, SIGHUP reloads the units file.
sigset_t taken_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// The count of pollers ended, read so that the next wake is a new one.
void take_ended(int finished) {
  std::uint64_t ended = 0;
  if (read(finished, &ended, sizeof ended) < 0) log::debug("no poller had ended");
}

// Runs the pollers, each on its own thread, until they end or SIGINT or
// SIGTERM asks them to, reloading the units file at each SIGHUP. The main
// thread sleeps until a signal or a finished poller wakes it. Returns false
// when a poller failed.
bool poll_lines(PolledLines& lines, int finished, ServiceNotifier& service,
                const std::function<void()>& reload) {
  const sigset_t signals_taken = taken_signals();
  const int signals = signalfd(-1, &signals_taken, SFD_CLOEXEC);
  if (signals < 0) throw StartupError(std::string("cannot wait: ") + std::strerror(errno));
  lines.Start();
  while (!lines.AllEnded()) {
    pollfd waits[] = {{signals, POLLIN, 0}, {finished, POLLIN, 0}};
    const int woken = poll(waits, 2, service.MillisecondsToPing());
    service.Tick();
    if (woken <= 0) continue;
    if (waits[1].revents & POLLIN) take_ended(finished);
    signalfd_siginfo taken{};
    if (!(waits[0].revents & POLLIN) || read(signals, &taken, sizeof taken) != sizeof taken)
      continue;
    if (taken.ssi_signo == SIGHUP) {
      reload();
      continue;
    }
    log::info("stopping: finishing the requests under way");
    service.Stopping();
    break;
  }
  lines.Stop();
  close(signals);
  return !lines.AnyFailed();
}

std::vector<snmp::UnitIdentity> identities_of(const std::vector<UnitConfig>& units) {
  std::vector<snmp::UnitIdentity> identities;
  for (const auto& unit : units)
    identities.push_back({unit.device_id, line_name(unit.line), unit.slave});
  return identities;
}

// The files the outputs write while a reload has the working directory
// elsewhere, named from where the program started.
void make_output_paths_absolute(RunOptions& options, RunUnits& run_units) {
  for (std::string* path : {&options.status, &options.history, &options.snapshot})
    if (!path->empty()) *path = std::filesystem::absolute(*path).string();
  make_unit_paths_absolute(run_units);
}

}  // namespace

int run(const RunOptions& given) {
  // Signals are taken by poll_lines, not by a handler, in every thread.
  const sigset_t signals_taken = taken_signals();
  pthread_sigmask(SIG_BLOCK, &signals_taken, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const DeviceOutput device_output;
  RunOptions options = given;
  RunUnits run_units = run_units_of(options, default_plugin_path());
  make_output_paths_absolute(options, run_units);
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
    delivered.Add(view_blocks.emplace(modbus_view::served_units(unit_configs)));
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

  RunningUnits running(options, trace.get(), outputs);
  running.Start(unit_configs, run_units.rules_dir);
  for (const auto& unit_config : unit_configs)
    if (!unit_config.snapshot.empty()) snapshots.Add(unit_config.device_id, unit_config.snapshot);
  const int finished = eventfd(0, EFD_CLOEXEC);
  if (finished < 0) throw StartupError(std::string("cannot wait: ") + std::strerror(errno));
  PollSettings settings;
  settings.interval_seconds = options.interval_seconds;
  settings.cycles = options.cycles;
  settings.offline_after = options.offline_after;
  settings.connect_timeout_seconds = options.connect_timeout_seconds;
  CommandRouter router;
  PolledLines lines(settings, outputs, router, finished);
  lines.Poll(running.polled(), [] {});

  running.WarnOfNoRules();
  remove_stale_temporaries(options, unit_configs);
  if (trace) trace->Open(options.trace);
  std::optional<notify::NotifySink> notify_sink;
  if (notify_setup) delivered.Add(notify_sink.emplace(std::move(*notify_setup)));
  if (!options.history.empty()) {
    history.Open(options.history, {options.history_keyframe_minutes, options.history_keep_days});
    restore_alarms(history.ActiveAlarms(), running.polled(), board,
                   notify_sink ? &*notify_sink : nullptr);
  }
  if (status_file) status_file->Write();
  ControlService control(router, board);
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
  for (const auto& unit : running.units()) publish_cached_block(*unit, outputs);
  queue_ioctls(options.ioctls, running.polled(), router);
  service.Ready();

  if (mqtt_sink) mqtt_sink->Start();
  if (notify_sink) notify_sink->Start();
  if (subagent) subagent->Start();
  const bool polled = poll_lines(lines, finished, service, [&] {
    service.Reloading();
    // The units added take from the history what it holds of them once it
    // has stored all that was handed over, from a unit removed before too.
    running.Reload(
        lines, router, [&service] { service.Tick(); },
        [&](const std::vector<Unit*>& added) {
          if (options.history.empty()) return;
          writer.PassOnHandedOver();
          restore_alarms(history.ActiveAlarms(), added, board,
                         notify_sink ? &*notify_sink : nullptr);
          if (snmp_sink)
            for (const Unit* unit : added)
              snmp_sink->TakeBoardAlarms(unit->unit_config().device_id);
        });
    service.Ready();
  });
  close(finished);
  const bool written = writer.Stop();
  control.Stop();
  control_socket.reset();
  view.reset();
  if (mqtt_sink) mqtt_sink->Stop();
  if (notify_sink) notify_sink->Stop();
  if (subagent) subagent->Stop();
  running.LeaveToProcessEnd();
  return polled && written ? 0 : 1;
}

}  // namespace controller
