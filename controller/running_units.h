#pragma once
// The units of a run and the plug-ins whose code they run. A reload reads
// the units file again and polls what it lists now: a unit added starts, a
// unit removed stops, a unit whose entry changed starts again in its new
// form, the others are not touched. A file that cannot be used, or a unit
// that cannot start, changes nothing.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/command_line.h"
#include "controller/outputs/call_trace.h"
#include "controller/outputs/sink.h"
#include "controller/plugin_library.h"
#include "controller/poller/command_queue.h"
#include "controller/poller/polled_lines.h"
#include "controller/poller/unit.h"
#include "controller/unit_config.h"

namespace controller {

class RunningUnits {
 public:
  // trace: null for none; outputs hear of the units' events.
  RunningUnits(const RunOptions& options, TraceFile* trace, Sink& outputs);
  RunningUnits(const RunningUnits&) = delete;
  RunningUnits& operator=(const RunningUnits&) = delete;

  // Makes and initialises the units of the entries, which give up their
  // devices' configurations; throws StartupError.
  void Start(std::vector<UnitConfig>& entries, const std::string& rules_dir);
  // A warning when the units made last found no rule folder.
  void WarnOfNoRules() const;

  const std::vector<std::unique_ptr<Unit>>& units() const { return units_; }
  std::vector<Unit*> polled() const;

  // Given the units a reload adds, once the outputs know of them and before
  // they are polled: their alarms still active are restored.
  using Restore = std::function<void(const std::vector<Unit*>&)>;

  // Reads the units file again and has the lines poll what it lists; says
  // what changed, or in one warning why nothing did. `waiting` is called
  // now and then while a line finishes its round.
  void Reload(PolledLines& lines, CommandRouter& router, const std::function<void()>& waiting,
              const Restore& restore);

  // The units and plug-ins are left to the end of the process.
  void LeaveToProcessEnd();

 private:
  struct Made {
    std::unique_ptr<Unit> unit;
    std::size_t entry = 0;  // a digest of the entry it was made from
  };
  struct Plan;

  std::vector<Made> Make(std::vector<UnitConfig>& entries, const std::string& rules_dir);
  void Apply(Plan& plan, PolledLines& lines, const std::function<void()>& waiting,
             const Restore& restore);
  void Publish(const Unit& unit, bool added);

  const RunOptions& options_;
  TraceFile* const trace_;
  Sink& outputs_;
  bool rules_found_ = false;
  std::map<std::string, std::unique_ptr<PluginLibrary>> plugins_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::vector<std::size_t> entries_;  // by units_'s order
};

// What a unit's device hands over from its cache, as cycle 0.
void publish_cached_block(Unit& unit, Sink& outputs);
// The --ioctl commands for the units, performed after their first cycle.
void queue_ioctls(const std::vector<IoctlCommand>& ioctls, const std::vector<Unit*>& units,
                  CommandRouter& router);

}  // namespace controller
