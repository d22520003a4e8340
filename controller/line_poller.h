#pragma once
// Polls the units of one line, in turn, on the line's own thread: every
// request a device issues is performed after the device call that issued it
// has returned, its reply delivered through process_payload, a failure through
// on_error, which abandons the cycle.

#include <memory>
#include <optional>
#include <vector>

#include "controller/history_store.h"
#include "controller/ioctl_command.h"
#include "controller/modbus_line.h"
#include "controller/stop_flag.h"
#include "controller/unit.h"

namespace controller {

struct PollSettings {
  double interval_seconds = 5.0;
  std::optional<long long> cycles;
  std::vector<IoctlCommand> ioctls;
  HistoryStore* history = nullptr;
  TraceFile* trace = nullptr;
};

class LinePoller {
 public:
  LinePoller(std::unique_ptr<ModbusLine> line, std::vector<Unit*> units,
             const PollSettings& settings, StopFlag& stop);

  // Returns when every unit has completed its cycles, on a stop request, or
  // when an output can no longer be written (then failed() is true).
  void Run();
  bool failed() const { return failed_; }

 private:
  struct Progress {
    Unit* unit = nullptr;
    long long completed = 0;
    std::vector<char> snapshot;
    bool told_no_snapshot = false;
  };
  enum class Exchange { Ended, Unfinished, Failed, Stopped };

  bool Done(const Progress& progress) const;
  bool AllDone() const;
  bool EnsureConnected(const Unit& unit);
  void PollOnce(Progress& progress);
  Exchange PerformRequests(Unit& unit);
  void RunCommands(Unit& unit);
  void PublishSnapshot(Progress& progress);
  void StoreHistory(Unit& unit);

  std::unique_ptr<ModbusLine> line_;
  std::vector<Progress> units_;
  const PollSettings& settings_;
  StopFlag& stop_;
  double backoff_seconds_;
  bool failed_ = false;
};

}  // namespace controller
