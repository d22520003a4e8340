#pragma once
// One unit of the real plug-in on a scripted line, polled in the test's own
// process with a manual clock; the outputs are a recorder of the events.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/line/scripted_line.h"
#include "controller/outputs/sink.h"
#include "controller/plugin_library.h"
#include "controller/poller/command_queue.h"
#include "controller/poller/line_poller.h"
#include "controller/poller/stop_flag.h"
#include "controller/poller/unit.h"

namespace poller_test {

// Every event as a line of text, in the order the outputs heard them; blocks
// are kept apart.
class Recorder : public controller::Sink {
 public:
  bool WantsDocument(const controller::CycleCompleted& cycle) const override {
    return wants_document && wants_document(cycle);
  }
  bool WantsSnapshot(const controller::CycleCompleted& cycle) const override {
    return wants_snapshot && wants_snapshot(cycle);
  }
  void OnCycleCompleted(const controller::CycleCompleted& event) override;
  void OnCycleFailed(const controller::CycleFailed& event) override;
  void OnAlarmChanged(const controller::AlarmChanged& event) override;
  void OnAnalogReported(const controller::AnalogReported&) override {}
  void OnCommunicationChanged(const controller::CommunicationChanged& event) override;
  void OnCommandCompleted(const controller::CommandCompleted& event) override;

  // Asked with the cycle's event before its snapshot is taken; none: never.
  std::function<bool(const controller::CycleCompleted&)> wants_snapshot;
  std::function<bool(const controller::CycleCompleted&)> wants_document;
  std::vector<std::string> events;
  std::vector<std::string> blocks;
  std::vector<std::string> snapshots;
  std::vector<std::string> documents;  // each as the library writes it; empty: none
  std::vector<int> retried;            // requests sent again, per cycle completed or failed
  // Called at the end of every event; may throw.
  std::function<void(const std::string& event)> after;

 private:
  void Add(std::string event);
};

// Time that passes only when the poller sleeps; each sleep is recorded and
// may run an action, as if another thread acted while the poller waited.
class ManualClock : public controller::PollClock {
 public:
  explicit ManualClock(controller::StopFlag& stop) : stop_(stop) {}
  Clock::time_point Now() override { return now_; }
  // Time passing while the poller works, as a line would take it.
  void Advance(double seconds) {
    now_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  bool SleepUntil(Clock::time_point time) override;

  std::vector<double> slept;
  std::function<void()> while_asleep;

 private:
  controller::StopFlag& stop_;
  Clock::time_point now_{};
};

class PollerTest {
 public:
  // config: the device's configuration object as JSON text; retries: how
  // often a failed request is sent again.
  explicit PollerTest(controller::ScriptedLine::Script script = {},
                      const std::string& config = "{}", int retries = 2);
  ~PollerTest();

  // Polls until the cycles are done, or without cycles until stopped;
  // returns whether the run did not fail.
  bool Poll(std::optional<long long> cycles);
  // Another output, after the fixture's two.
  void AddOutput(controller::Sink& sink) { sinks_.Add(sink); }
  // The clock the device reads.
  void UseDeviceClock(std::function<controller::LocalTime()> clock);

  controller::PollSettings settings;  // interval 0 unless a test sets it
  controller::StopFlag stop;
  ManualClock clock{stop};
  controller::ScriptedLine line;
  Recorder outputs;
  Recorder later;  // an output after the first, as a run has several
  controller::CommandQueue commands{{1}};

 private:
  controller::Sinks sinks_;
  controller::PluginLibrary plugin_;
  std::unique_ptr<controller::Unit> unit_;
};

// The requests of one polling cycle, as the line performs them.
std::vector<controller::ScriptedLine::Performed> cycle_requests();

}  // namespace poller_test
