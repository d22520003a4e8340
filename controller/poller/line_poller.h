#pragma once
// Polls the units of one line, in turn, on the line's own thread: every
// request a device issues is performed after the device call that issued it
// has returned, its reply delivered through process_payload, a failure through
// on_error, which abandons the cycle. Between cycles it performs the commands
// queued for the line; what happens goes to the outputs as events.
//
// A line found out of step abandons the cycle and polls it again from its
// first request, so that no reply is kept for a request it may not answer;
// a reply that may end the cycle is only delivered once the line is sure of
// it. An offline unit among online ones is probed, once every few rounds and
// then once a minute, so that it does not cost its line a time-out every
// round. A line that cannot be opened is tried again after a back-off that
// grows to a minute; its units' cycles fail at the polling interval.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/line/line.h"
#include "controller/outputs/sink.h"
#include "controller/poller/command_queue.h"
#include "controller/poller/poll_clock.h"
#include "controller/poller/stop_flag.h"
#include "controller/poller/unit.h"

namespace controller {

struct PollSettings {
  double interval_seconds = 5.0;
  std::optional<long long> cycles;
  // Consecutive failed cycles after which a unit is offline.
  long long offline_after = 3;
  // With cycles: how long a line may stay unopened before the run stops.
  double connect_timeout_seconds = 30.0;
};

class LinePoller {
 public:
  using Clock = PollClock::Clock;
  // How a unit stands on its line.
  struct Progress {
    Unit* unit = nullptr;
    long long completed = 0;
    bool told_no_snapshot = false;
    long long failed_in_row = 0;
    bool online = true;
    int requests_per_cycle = 0;     // of the last completed cycle; 0: none yet
    int rounds_between_probes = 0;  // while offline
    int rounds_skipped = 0;
    Clock::time_point last_reminder{};  // that it is still offline
  };

  LinePoller(Line& line, std::vector<Unit*> units, const PollSettings& settings, Sink& outputs,
             CommandQueue& commands, StopFlag& stop, PollClock& clock);

  // Returns when every unit has completed its cycles, on a stop request, or
  // when an output can no longer be written (then failed() is true). Commands
  // still queued are then answered as not sent.
  void Run();
  bool failed() const { return failed_; }

  // From another thread: the units to poll from the next round on, in their
  // order; those polled already keep how they stand (online or offline,
  // cycles done), as do those that stood so on another line (`carried`).
  // The poller takes them between rounds: wake its clock to have them taken
  // at once.
  void Offer(std::vector<Unit*> units, std::vector<Progress> carried = {});
  // Waits at most `most` for the units offered last to be taken; true once
  // they are, or once the poller has ended.
  bool WaitTaken(std::chrono::milliseconds most);
  // How the units it no longer polls stood when they left, and, once it has
  // ended, how every unit stood; each told once.
  std::vector<Progress> TakeDeparted();

 private:
  enum class Exchange { Ended, Unfinished, Failed, OutOfStep, Stopped };

  void TakeOffered();
  void Ended();
  bool Done(const Progress& progress) const;
  bool AllDone() const;
  bool AnyOnline() const;
  bool SkipsRound(Progress& progress) const;
  void PollRound();
  void FailRound(std::size_t from, const std::string& why);
  bool GiveUpConnecting();
  void WarnOfALongRound(Clock::duration took);
  bool EnsureConnected(const Unit& unit, std::string& why);
  void TellLineDown(const std::string& cause);
  void PollOnce(Progress& progress);
  Exchange PollCycle(Progress& progress, std::string& reason);
  // expected_requests: how many the cycle is expected to have; 0: unknown,
  // or a command, whose every reply may end it.
  Exchange PerformRequests(Unit& unit, std::string& reason, std::vector<RequestReport>* reports,
                           int expected_requests = 0);
  bool SureOfReply(const Unit& unit);
  void SendWithRetries(const Unit& unit, const Request& request);
  void SendOnce(const UnitConfig& config, const Request& request);
  void Complete(Progress& progress, double seconds);
  void Fail(Progress& progress, const std::string& reason);
  void PlanProbe(Progress& progress);
  void RemindOffline(Progress& progress, const std::string& reason);
  std::string_view TakeSnapshot(Progress& progress);
  const Json::Value* TakeDocument(Progress& progress);
  void RunCommands(Progress& progress);
  CommandResult Perform(Unit& unit, const Command& command);
  void ReadCommandResult(Unit& unit, CommandResult& result);
  // Hands an event to the outputs; an output that fails stops the run.
  template <class Event>
  void Publish(void (Sink::*handler)(const Event&), const Event& event);
  void OutputFailed(const std::exception_ptr& failure);
  bool OutputFailedInDevice(Unit& unit);

  Line& line_;
  std::vector<Progress> units_;
  const PollSettings& settings_;
  Sink& outputs_;
  CommandQueue& commands_;
  StopFlag& stop_;
  PollClock& clock_;
  Reply reply_;
  std::vector<char> command_out_;
  // Code 801's text of the unit whose cycle completed; the units take turns.
  std::vector<char> snapshot_;
  std::vector<char> document_address_;  // code 803's answer
  int retried_ = 0;                     // requests sent again in the cycle under way
  int delivered_ = 0;                   // replies delivered in the cycle under way
  int retries_ = 0;                     // how often a request of the unit polled may be sent again
  bool probing_ = false;                // the unit polled is offline
  std::optional<Clock::time_point> down_since_;  // the line could not be opened
  Clock::time_point next_connect_{};             // the next attempt to open it
  Clock::time_point line_reminder_{};
  int connect_attempts_ = 0;  // since it went down
  std::string connect_error_;
  std::optional<Clock::time_point> last_round_warning_;
  double round_seconds_ = 0;  // how long the last round took
  double backoff_seconds_;
  bool failed_ = false;

  std::mutex offer_mutex_;  // over what follows
  std::condition_variable taken_;
  std::optional<std::vector<Unit*>> offered_;
  std::vector<Progress> carried_;
  std::vector<Progress> departed_;
  bool ended_ = false;
};

}  // namespace controller
