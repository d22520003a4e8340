#include "controller/running_units.h"

#include <json/writer.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <ios>
#include <set>
#include <sstream>

#include "controller/input_text.h"
#include "controller/log.h"
#include "controller/modbus_view/unit_blocks.h"
#include "controller/rules_directory.h"
#include "controller/startup_error.h"
#include "host/services.h"

namespace controller {

namespace {

// Tells entries apart without keeping them: the devices' configurations
// move to the units, which let them go once initialised.
std::size_t entry_digest(const UnitConfig& unit) {
  const LineOptions& line = unit.line;
  std::ostringstream text;
  text << std::hexfloat << unit.device_id << '\n'
       << line.rtu_device << '\n'
       << line.baud.value_or(0) << ' ' << line.parity << line.data_bits << line.stop_bits << ' '
       << line.tcp_host << '\n'
       << line.tcp_port << ' ' << line.rtu_over_tcp << ' ' << unit.slave << ' '
       << unit.timeout_seconds << ' ' << unit.retries << '\n'
       << unit.plugin << '\n'
       << unit.snapshot << '\n'
       << unit.cache << '\n';
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  text << Json::writeString(compact, unit.config);
  return std::hash<std::string>()(text.str());
}

// The unit's own copy of its entry; the device's configuration moves to it
// rather than being held twice.
UnitConfig handed_over(UnitConfig& unit_config) {
  Json::Value config = std::move(unit_config.config);
  UnitConfig handed = unit_config;
  handed.config = std::move(config);
  return handed;
}

void load_cache(Unit& unit) {
  if (unit.unit_config().cache.empty()) return;
  const std::string block = read_input_file(unit.unit_config().cache, "cache");
  if (!unit.LoadFromCache(block))
    throw StartupError(unit.prefix() + "the device did not take the cached block " +
                       unit.unit_config().cache + " (" + std::to_string(block.size()) + " bytes)");
}

// The device's rule files are found only under the working directory.
bool rule_folder_present() {
  std::error_code error;
  return std::filesystem::is_directory("ini", error);
}

// Making and initialising the units freed far more than the units keep,
// and the pollers allocate in their own threads' arenas, which do not
// reuse it: it goes back to the system rather than staying resident.
void release_unused_memory() { malloc_trim(0); }

bool same_line(const Unit& a, const Unit& b) {
  return same_line(a.unit_config().line, b.unit_config().line);
}

// Whether one of the units has the device id.
bool polls(const std::vector<Unit*>& units, unsigned device_id) {
  return std::any_of(units.begin(), units.end(), [device_id](const Unit* unit) {
    return unit->unit_config().device_id == device_id;
  });
}

std::string count_text(std::size_t count, const char* what) {
  return std::to_string(count) + " " + what;
}

}  // namespace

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

void queue_ioctls(const std::vector<IoctlCommand>& ioctls, const std::vector<Unit*>& units,
                  CommandRouter& router) {
  for (const Unit* unit : units)
    for (const auto& ioctl : ioctls) {
      Command command;
      command.device_id = unit->unit_config().device_id;
      command.code = ioctl.code;
      command.payload = ioctl.payload;
      command.text = "--ioctl " + ioctl.text;
      command.read_result = false;
      command.must_write = ioctl.writes;
      router.Submit(std::move(command));
    }
}

// What a reload changes: for each entry of the file, in its order, the unit
// that polls it already, or none where one is made.
struct RunningUnits::Plan {
  std::vector<Unit*> kept;
  std::vector<std::size_t> entries;
  std::vector<UnitConfig> to_make;
  std::vector<Made> made;  // of to_make, in the same order
  std::size_t added = 0;
  std::size_t changed = 0;
  std::size_t removed = 0;
};

RunningUnits::RunningUnits(const RunOptions& options, TraceFile* trace, Sink& outputs)
    : options_(options), trace_(trace), outputs_(outputs) {}

std::vector<RunningUnits::Made> RunningUnits::Make(std::vector<UnitConfig>& entries,
                                                   const std::string& rules_dir) {
  std::vector<Made> made;
  for (auto& entry : entries) {
    if (plugins_.count(entry.plugin) == 0)
      plugins_.emplace(entry.plugin, std::make_unique<PluginLibrary>(entry.plugin));
    const std::size_t digest = entry_digest(entry);
    made.push_back({std::make_unique<Unit>(handed_over(entry), *plugins_.at(entry.plugin), trace_,
                                           !options_.units.empty(), outputs_),
                    digest});
  }
  {
    const RulesDirectory rules(rules_dir);
    rules_found_ = rule_folder_present();
    for (auto& unit : made) unit.unit->Initialise();
  }
  for (auto& unit : made) load_cache(*unit.unit);
  release_unused_memory();
  return made;
}

void RunningUnits::Start(std::vector<UnitConfig>& entries, const std::string& rules_dir) {
  for (auto& unit : Make(entries, rules_dir)) {
    units_.push_back(std::move(unit.unit));
    entries_.push_back(unit.entry);
  }
}

void RunningUnits::WarnOfNoRules() const {
  if (!rules_found_)
    log::warning("no ini/ folder under the working directory: the device will find no rule files");
}

std::vector<Unit*> RunningUnits::polled() const {
  std::vector<Unit*> units;
  for (const auto& unit : units_) units.push_back(unit.get());
  return units;
}

void RunningUnits::Reload(PolledLines& lines, CommandRouter& router,
                          const std::function<void()>& waiting, const Restore& restore) {
  if (options_.units.empty()) {
    log::info(
        "asked to reload: the unit comes from the command line, with no --units file to "
        "read again; nothing changes");
    return;
  }
  Plan plan;
  try {
    RunUnits fresh = run_units_of(options_, default_plugin_path());
    make_unit_paths_absolute(fresh);
    if (!options_.modbus_server.empty()) modbus_view::served_units(fresh.units);
    std::set<unsigned> listed;
    for (auto& entry : fresh.units) {
      listed.insert(entry.device_id);
      const std::size_t digest = entry_digest(entry);
      const auto at = std::find_if(units_.begin(), units_.end(), [&](const auto& unit) {
        return unit->unit_config().device_id == entry.device_id;
      });
      const bool known = at != units_.end();
      const bool same = known && entries_[static_cast<std::size_t>(at - units_.begin())] == digest;
      plan.kept.push_back(same ? at->get() : nullptr);
      plan.entries.push_back(digest);
      if (same) continue;
      (known ? plan.changed : plan.added) += 1;
      plan.to_make.push_back(std::move(entry));
    }
    for (const auto& unit : units_)
      plan.removed += listed.count(unit->unit_config().device_id) == 0 ? 1 : 0;
    if (plan.to_make.empty() && plan.removed == 0) {
      log::info("reloaded " + options_.units + ": no unit changed");
      return;
    }
    plan.made = Make(plan.to_make, fresh.rules_dir);
    WarnOfNoRules();
    std::vector<Unit*> made;
    for (const auto& unit : plan.made) made.push_back(unit.unit.get());
    lines.Prepare(made);
  } catch (const std::exception& error) {
    log::warning("reload refused, the units polled stay as they were: " +
                 std::string(error.what()));
    return;
  }
  Apply(plan, lines, waiting, restore);
  std::vector<Unit*> started;
  for (const auto& unit : plan.made) started.push_back(unit.unit.get());
  queue_ioctls(options_.ioctls, started, router);
  log::info("reloaded " + options_.units + ": " + count_text(plan.added, "added") + ", " +
            count_text(plan.removed, "removed") + ", " + count_text(plan.changed, "changed") +
            ", " + count_text(units_.size() - plan.added - plan.changed, "unchanged"));
}

// A unit whose entry changed takes the place of the one it replaces, its
// outputs told only of its new entry; on another line, once its old line no
// longer polls the one it replaces. The outputs hear of the units added
// before they are polled, and of the units removed once they no longer are.
// A unit added, perhaps one removed before, takes its alarms still active
// as at the start.
void RunningUnits::Apply(Plan& plan, PolledLines& lines, const std::function<void()>& waiting,
                         const Restore& restore) {
  std::vector<std::unique_ptr<Unit>> left = std::move(units_);
  units_.clear();
  entries_.clear();
  std::vector<Unit*> listed;   // every unit, in the file's order
  std::vector<Unit*> staying;  // those polled while the others leave
  std::vector<Unit*> added;    // with no unit they replace
  std::size_t next_made = 0;
  for (Unit* kept : plan.kept) {
    Unit* unit = kept != nullptr ? kept : plan.made[next_made++].unit.get();
    listed.push_back(unit);
    if (kept == nullptr) {
      Publish(*unit, true);
      publish_cached_block(*unit, outputs_);
      const auto old = std::find_if(left.begin(), left.end(), [&](const auto& candidate) {
        return candidate->unit_config().device_id == unit->unit_config().device_id;
      });
      if (old == left.end()) added.push_back(unit);
      if (old != left.end() && !same_line(**old, *unit)) continue;
    }
    staying.push_back(unit);
  }
  if (!added.empty()) restore(added);
  lines.Poll(staying, waiting);
  for (const auto& unit : left)
    if (!polls(listed, unit->unit_config().device_id)) Publish(*unit, false);
  lines.Poll(listed, waiting);
  lines.CloseUnused();
  // Every unit owned again.
  next_made = 0;
  for (Unit* kept : plan.kept) {
    if (kept == nullptr) {
      units_.push_back(std::move(plan.made[next_made++].unit));
      continue;
    }
    const auto at = std::find_if(left.begin(), left.end(),
                                 [kept](const auto& unit) { return unit.get() == kept; });
    units_.push_back(std::move(*at));
  }
  entries_ = plan.entries;
  left.clear();  // the units removed or replaced, polled no more
  release_unused_memory();
}

void RunningUnits::Publish(const Unit& unit, bool added) {
  const UnitConfig& config = unit.unit_config();
  UnitListChanged event;
  event.device_id = config.device_id;
  event.time = host::default_services().LocalTime();
  event.added = added;
  const std::string line = line_name(config.line);
  event.line = line;
  event.slave = config.slave;
  event.snapshot = config.snapshot;
  outputs_.OnUnitListChanged(event);
}

// The program ends as soon as a run returns. The units, and the plug-ins
// whose code they run, are left for the kernel to take back with the rest
// of the process at once: freeing them object by object after the last
// cycle took some 35 microseconds a unit, 35 ms with 1,000 units. They stay
// reachable, so a leak check finds nothing.
void RunningUnits::LeaveToProcessEnd() {
  struct Left {
    std::vector<std::unique_ptr<Unit>> units;
    std::map<std::string, std::unique_ptr<PluginLibrary>> plugins;
  };
  static auto* const left = new std::vector<Left>;
  left->push_back({std::move(units_), std::move(plugins_)});
}

}  // namespace controller
