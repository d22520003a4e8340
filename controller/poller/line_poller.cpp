#include "controller/poller/line_poller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <sstream>

#include "controller/log.h"
#include "controller/poller/command_outcome.h"
#include "host/control_codes.h"
#include "host/runtime/tracing_services.h"

namespace controller {

namespace {

using Clock = PollClock::Clock;

constexpr double kFirstBackoffSeconds = 0.1;
constexpr double kLongestBackoffSeconds = 60.0;
// A line still down, or a unit still offline, says so again this often.
constexpr double kReminderSeconds = 3600.0;
// An offline unit is probed after this many rounds, then twice as many
// each time it does not answer, up to about a minute.
constexpr int kFirstProbeRounds = 2;
constexpr double kLongestProbeGapSeconds = 60.0;
// Before a request the unit was too busy for is sent again.
constexpr double kBusyBackoffSeconds = 0.1;
// A line that cannot keep its interval says so at most this often.
constexpr double kRoundWarningSeconds = 60.0;
constexpr std::size_t kSnapshotBufferBytes = 64 * 1024;
constexpr std::size_t kCommandOutBytes = 64 * 1024;
constexpr const char* kBackOnline = "a cycle completed";

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

std::string describe(const Request& request) {
  std::ostringstream text;
  text << "function " << static_cast<int>(request.function) << " at " << request.address
       << " count " << request.count;
  return text.str();
}

// The bytes the device reported as given, as far as the buffer holds them.
std::size_t given(const IoctlResult& result, const std::vector<char>& out) {
  return result.out_used > 0 ? std::min(static_cast<std::size_t>(result.out_used), out.size()) : 0;
}

RequestReport report_of(const Request& request, const Reply& reply) {
  RequestReport report{request.function, request.address, request.count, reply.outcome,
                       reply.reason};
  if (reply.outcome != Outcome::Answered) return report;
  if (request.function == Function::WriteSingleRegister) {
    report.wanted = request.words[0];
    report.answered = reply.words[0];
  } else if (request.function == Function::WriteMultipleRegisters) {
    report.wanted = request.count;
    report.answered = reply.words[1];
  }
  return report;
}

}  // namespace

LinePoller::LinePoller(Line& line, std::vector<Unit*> units, const PollSettings& settings,
                       Sink& outputs, CommandQueue& commands, StopFlag& stop, PollClock& clock)
    : line_(line),
      settings_(settings),
      outputs_(outputs),
      commands_(commands),
      stop_(stop),
      clock_(clock),
      command_out_(kCommandOutBytes),
      backoff_seconds_(kFirstBackoffSeconds) {
  for (Unit* unit : units) {
    units_.emplace_back();
    units_.back().unit = unit;
  }
}

bool LinePoller::Done(const Progress& progress) const {
  return settings_.cycles && progress.completed >= *settings_.cycles;
}

bool LinePoller::AllDone() const {
  return std::all_of(units_.begin(), units_.end(),
                     [this](const Progress& progress) { return Done(progress); });
}

bool LinePoller::AnyOnline() const {
  return std::any_of(units_.begin(), units_.end(), [this](const Progress& progress) {
    return progress.online && !Done(progress);
  });
}

// An offline unit waits for its probe while other units of its line answer;
// on a line where none does, it costs no one anything.
bool LinePoller::SkipsRound(Progress& progress) const {
  if (progress.online || progress.rounds_skipped >= progress.rounds_between_probes || !AnyOnline())
    return false;
  progress.rounds_skipped += 1;
  return true;
}

// A round is due every interval. While the line cannot be opened, it is
// tried again after each back-off, and a round that falls due meanwhile
// fails for every unit: the units' failed cycles are counted at the
// interval, not at each attempt (with no interval, at each attempt). A line
// opened again is polled at once in place of the round that failed.
void LinePoller::Run() {
  TakeOffered();
  Clock::time_point next_cycle = clock_.Now();
  bool round_failed = false;
  while (!failed_ && !stop_.requested() && !AllDone()) {
    TakeOffered();
    const Clock::time_point round_started = clock_.Now();
    const bool due = round_started >= next_cycle;
    const bool timed = settings_.interval_seconds > 0;
    if (!line_.connected()) {
      const bool attempt = !down_since_ || round_started >= next_connect_;
      std::string why;
      if (!EnsureConnected(*units_.front().unit, why)) {
        if (GiveUpConnecting()) break;
        if (due && (attempt || timed)) {
          FailRound(0, why);
          round_failed = true;
          next_cycle = std::max(next_cycle + seconds(settings_.interval_seconds), clock_.Now());
        }
        clock_.SleepUntil(timed ? std::min(next_connect_, next_cycle) : next_connect_);
        continue;
      }
    }
    if (!due && !round_failed) {
      clock_.SleepUntil(next_cycle);
      continue;
    }
    round_failed = false;
    PollRound();
    const Clock::duration took = clock_.Now() - round_started;
    round_seconds_ = std::chrono::duration<double>(took).count();
    WarnOfALongRound(took);
    if (due) next_cycle = std::max(next_cycle + seconds(settings_.interval_seconds), clock_.Now());
    if (!AllDone() && line_.connected()) clock_.SleepUntil(next_cycle);
  }
  commands_.Close(stop_.requested() || failed_ ? "not sent: the controller is stopping"
                                               : "not sent: polling has ended");
  Ended();
}

void LinePoller::Offer(std::vector<Unit*> units, std::vector<Progress> carried) {
  const std::lock_guard<std::mutex> lock(offer_mutex_);
  offered_ = std::move(units);
  carried_ = std::move(carried);
}

bool LinePoller::WaitTaken(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(offer_mutex_);
  return taken_.wait_for(lock, most, [this] { return ended_ || !offered_; });
}

std::vector<LinePoller::Progress> LinePoller::TakeDeparted() {
  const std::lock_guard<std::mutex> lock(offer_mutex_);
  std::vector<Progress> departed;
  departed.swap(departed_);
  return departed;
}

namespace {

// The standing of the unit with the device id among them; none: end.
template <class Standings>
auto standing_of(Standings& standings, unsigned device_id) {
  return std::find_if(standings.begin(), standings.end(), [device_id](const auto& progress) {
    return progress.unit->unit_config().device_id == device_id;
  });
}

}  // namespace

// A unit whose entry changed comes as a new unit under the same device id:
// it goes on as the one it replaces stood, here or on another line, its
// alarms still active, and learns its requests anew.
void LinePoller::TakeOffered() {
  const std::lock_guard<std::mutex> lock(offer_mutex_);
  if (!offered_) return;
  std::vector<Progress> taken;
  for (Unit* unit : *offered_) {
    const unsigned device_id = unit->unit_config().device_id;
    auto kept = standing_of(units_, device_id);
    const bool here = kept != units_.end();
    if (!here) kept = standing_of(carried_, device_id);
    const bool known = here || kept != carried_.end();
    taken.push_back(known ? *kept : Progress{});
    Progress& progress = taken.back();
    if (known && kept->unit != unit) {
      unit->services().RestoreAlarmsOf(kept->unit->services());
      progress.requests_per_cycle = 0;
      progress.told_no_snapshot = false;
    }
    progress.unit = unit;
  }
  for (const Progress& progress : units_)
    if (standing_of(taken, progress.unit->unit_config().device_id) == taken.end())
      departed_.push_back(progress);
  units_.swap(taken);
  offered_.reset();
  carried_.clear();
  taken_.notify_all();
}

void LinePoller::Ended() {
  const std::lock_guard<std::mutex> lock(offer_mutex_);
  departed_.insert(departed_.end(), units_.begin(), units_.end());
  ended_ = true;
  taken_.notify_all();
}

// A run that must end (--cycles) does not wait for ever for its line.
bool LinePoller::GiveUpConnecting() {
  if (!settings_.cycles || !down_since_) return false;
  const std::chrono::duration<double> down = clock_.Now() - *down_since_;
  if (down.count() < settings_.connect_timeout_seconds) return false;
  std::ostringstream text;
  text << "line " << line_.name() << ": cannot connect for " << settings_.connect_timeout_seconds
       << " s: " << connect_error_ << "; stopping";
  log::error(text.str());
  failed_ = true;
  return true;
}

void LinePoller::WarnOfALongRound(Clock::duration took) {
  if (settings_.interval_seconds <= 0 || took <= seconds(settings_.interval_seconds)) return;
  const Clock::time_point now = clock_.Now();
  if (last_round_warning_ && now - *last_round_warning_ < seconds(kRoundWarningSeconds)) return;
  last_round_warning_ = now;
  std::ostringstream text;
  text << "line " << line_.name() << ": a round of its units takes "
       << std::chrono::duration<double>(took).count() << " s, longer than --interval "
       << settings_.interval_seconds << " s";
  log::warning(text.str());
}

// One cycle of every unit not yet done and not waiting for its probe, in
// turn. At a line that cannot be opened the round ends, failed for that
// unit and those after it.
void LinePoller::PollRound() {
  for (std::size_t at = 0; at < units_.size(); ++at) {
    if (failed_ || stop_.requested()) return;
    Progress& progress = units_[at];
    if (Done(progress)) continue;
    if (SkipsRound(progress)) {
      RunCommands(progress);
      continue;
    }
    std::string why;
    if (!EnsureConnected(*progress.unit, why)) return FailRound(at, why);
    PollOnce(progress);
    RunCommands(progress);
  }
}

void LinePoller::FailRound(std::size_t from, const std::string& why) {
  for (std::size_t rest = from; rest < units_.size(); ++rest) {
    if (Done(units_[rest])) continue;
    Fail(units_[rest], why);
    RunCommands(units_[rest]);
  }
}

// Opens the line unless its back-off has not passed; why says what stood in
// the way the last time it was tried.
bool LinePoller::EnsureConnected(const Unit& unit, std::string& why) {
  if (line_.connected()) return true;
  const Clock::time_point now = clock_.Now();
  if (down_since_ && now < next_connect_) {
    why = "line " + line_.name() + ": cannot connect: " + connect_error_;
    return false;
  }
  std::string cause;
  if (line_.Connect(unit.unit_config().timeout_seconds, cause)) {
    if (down_since_) {
      std::ostringstream text;
      text << "line " << line_.name() << ": connected again after "
           << std::chrono::duration<double>(now - *down_since_).count() << " s";
      log::info(text.str());
    }
    backoff_seconds_ = kFirstBackoffSeconds;
    down_since_.reset();
    connect_attempts_ = 0;
    return true;
  }
  connect_error_ = cause;
  why = "line " + line_.name() + ": cannot connect: " + cause;
  TellLineDown(why);
  next_connect_ = now + seconds(backoff_seconds_);
  backoff_seconds_ = std::min(2 * backoff_seconds_, kLongestBackoffSeconds);
  return false;
}

// A warning when the line goes down, then a reminder once an hour; the
// attempts between are for the debug log.
void LinePoller::TellLineDown(const std::string& why) {
  const Clock::time_point now = clock_.Now();
  connect_attempts_ += 1;
  std::ostringstream text;
  if (!down_since_) {
    down_since_ = now;
    line_reminder_ = now;
    text << why << "; trying again after a back-off that grows to " << kLongestBackoffSeconds
         << " s";
    log::warning(text.str());
    return;
  }
  if (now - line_reminder_ >= seconds(kReminderSeconds)) {
    line_reminder_ = now;
    text << why << "; still, after " << connect_attempts_ << " attempts in "
         << std::chrono::duration<double>(now - *down_since_).count() << " s";
    log::warning(text.str());
    return;
  }
  if (log::enabled(log::Level::Debug)) {
    text << why << "; trying again in " << backoff_seconds_ << " s";
    log::debug(text.str());
  }
}

template <class Event>
void LinePoller::Publish(void (Sink::*handler)(const Event&), const Event& event) {
  if (failed_) return;
  try {
    (outputs_.*handler)(event);
  } catch (const OutputError&) {
    OutputFailed(std::current_exception());
  }
}

// The one way an output's failure ends the run, whichever thread it came
// from: said once, where it was not said already.
void LinePoller::OutputFailed(const std::exception_ptr& failure) {
  failed_ = true;
  try {
    std::rethrow_exception(failure);
  } catch (const OutputsStopped&) {
  } catch (const OutputError& error) {
    log::error(std::string(error.what()) + "; stopping");
  }
}

// An output that failed inside a host service the device called.
bool LinePoller::OutputFailedInDevice(Unit& unit) {
  const std::exception_ptr failure = unit.services().TakeOutputFailure();
  if (failure) OutputFailed(failure);
  return failed_;
}

void LinePoller::PollOnce(Progress& progress) {
  Unit& unit = *progress.unit;
  const auto started = clock_.Now();
  retried_ = 0;
  // A probe of an offline unit is one try: it answers or it is still away.
  probing_ = !progress.online;
  retries_ = probing_ ? 0 : unit.unit_config().retries;
  Exchange outcome = Exchange::Failed;
  std::string reason;
  try {
    outcome = PollCycle(progress, reason);
  } catch (const std::exception& error) {
    reason = std::string("the device raised an error: ") + error.what();
    log::error(unit.prefix() + reason);
  }
  if (OutputFailedInDevice(unit)) return;
  if (outcome == Exchange::Ended) {
    const std::chrono::duration<double> took = clock_.Now() - started;
    Complete(progress, took.count());
    return;
  }
  if (outcome == Exchange::Stopped) return;
  if (outcome == Exchange::Unfinished) {
    reason = "cycle abandoned: the device issued no further request";
    log::warning(unit.prefix() + reason);
  }
  Fail(progress, reason);
}

void LinePoller::Fail(Progress& progress, const std::string& reason) {
  Unit& unit = *progress.unit;
  const unsigned device_id = unit.unit_config().device_id;
  const LocalTime now = unit.services().LocalTime();
  Publish(&Sink::OnCycleFailed, CycleFailed{device_id, now, reason, retried_});
  retried_ = 0;
  progress.failed_in_row += 1;
  if (!progress.online) {
    PlanProbe(progress);
    return RemindOffline(progress, reason);
  }
  if (progress.failed_in_row < settings_.offline_after) return;
  progress.online = false;
  progress.rounds_between_probes = 0;
  progress.last_reminder = clock_.Now();
  PlanProbe(progress);
  log::warning(unit.prefix() + "offline after " + std::to_string(progress.failed_in_row) +
               " failed cycles: " + reason);
  Publish(&Sink::OnCommunicationChanged, CommunicationChanged{device_id, now, false, reason});
}

// The first probe a few rounds on, each later one twice as many rounds
// away, up to about a minute's.
void LinePoller::PlanProbe(Progress& progress) {
  const double round = std::max({settings_.interval_seconds, round_seconds_, 1e-3});
  const int in_a_minute = std::max(1, static_cast<int>(std::ceil(kLongestProbeGapSeconds / round)));
  progress.rounds_skipped = 0;
  progress.rounds_between_probes = progress.rounds_between_probes == 0
                                       ? std::min(kFirstProbeRounds, in_a_minute)
                                       : std::min(2 * progress.rounds_between_probes, in_a_minute);
}

void LinePoller::RemindOffline(Progress& progress, const std::string& reason) {
  const Clock::time_point now = clock_.Now();
  if (now - progress.last_reminder < seconds(kReminderSeconds)) return;
  progress.last_reminder = now;
  log::warning(progress.unit->prefix() + "still offline after " +
               std::to_string(progress.failed_in_row) + " failed cycles: " + reason);
}

// The unit's cycle, polled again from its first request while the line is
// found out of step, as often as the unit's retries allow.
LinePoller::Exchange LinePoller::PollCycle(Progress& progress, std::string& reason) {
  Unit& unit = *progress.unit;
  for (int attempt = 1;; ++attempt) {
    unit.services().ForgetBlock();
    unit.RefreshStatus();
    delivered_ = 0;
    const Exchange outcome = PerformRequests(unit, reason, nullptr, progress.requests_per_cycle);
    if (outcome == Exchange::Ended) progress.requests_per_cycle = delivered_;
    if (outcome != Exchange::OutOfStep) return outcome;
    if (attempt > retries_ || stop_.requested()) return Exchange::Failed;
    retried_ += 1;
    log::info(unit.prefix() + reason +
              "; the cycle's replies are dropped and it is polled again (" +
              std::to_string(attempt) + " of " + std::to_string(retries_) + ")");
  }
}

LinePoller::Exchange LinePoller::PerformRequests(Unit& unit, std::string& reason,
                                                 std::vector<RequestReport>* reports,
                                                 int expected_requests) {
  int last = 1;
  while (const auto pending = unit.services().TakePending()) {
    const Request& request = pending->request;
    SendWithRetries(unit, request);
    const bool may_end = expected_requests == 0 || delivered_ + 1 >= expected_requests;
    if (reply_.outcome == Outcome::Answered && may_end) SureOfReply(unit);
    if (reports != nullptr) reports->push_back(report_of(request, reply_));
    if (reply_.outcome != Outcome::Answered) {
      reason = describe(request) + " failed: " + reply_.reason;
      // An offline unit's probe is expected to fail; a cycle out of step is
      // polled again, and says so.
      const bool told_otherwise = probing_ || reply_.failure == Failure::OutOfStep;
      log::write(told_otherwise ? log::Level::Debug : log::Level::Warning, unit.prefix() + reason);
      unit.OnError();
      return reply_.failure == Failure::OutOfStep ? Exchange::OutOfStep : Exchange::Failed;
    }
    if (log::enabled(log::Level::Debug))
      log::debug(unit.prefix() + describe(request) + " answered");
    last = unit.Deliver(*pending, reply_);
    delivered_ += 1;
    if (last != 0 && stop_.requested()) return Exchange::Stopped;
  }
  return last == 0 ? Exchange::Ended : Exchange::Unfinished;
}

// A reply taken while the unit still owed one may be that one: it is kept
// only once the line is sure, else reply_ says the line is out of step.
bool LinePoller::SureOfReply(const Unit& unit) {
  const int slave = unit.unit_config().slave;
  if (!line_.unsure(slave)) return true;
  std::string why;
  if (line_.ConfirmInStep(slave, why)) return true;
  reply_.outcome = Outcome::Failed;
  reply_.failure = Failure::OutOfStep;
  reply_.reason = why;
  return false;
}

// Sends the request, and again while it fails for a reason worth retrying,
// as often as the unit's retries allow; the reply is in reply_.
void LinePoller::SendWithRetries(const Unit& unit, const Request& request) {
  const UnitConfig& config = unit.unit_config();
  for (int retry = 1;; ++retry) {
    SendOnce(config, request);
    if (reply_.outcome == Outcome::Answered && !reply_.reason.empty())
      log::info(unit.prefix() + describe(request) + ": " + reply_.reason);
    if (reply_.outcome == Outcome::Answered || !worth_retrying(reply_.failure) ||
        retry > retries_ || stop_.requested())
      return;
    retried_ += 1;
    log::info(unit.prefix() + describe(request) + ": " + reply_.reason + "; sending it again (" +
              std::to_string(retry) + " of " + std::to_string(retries_) + ")");
    if (reply_.failure == Failure::Busy)
      clock_.SleepUntil(clock_.Now() + seconds(kBusyBackoffSeconds));
  }
}

// A connection lost in the cycle is opened again for the next request.
void LinePoller::SendOnce(const UnitConfig& config, const Request& request) {
  std::string why;
  if (!line_.connected() && !line_.Connect(config.timeout_seconds, why)) {
    reply_.outcome = Outcome::Failed;
    reply_.failure = Failure::Disconnected;
    reply_.reason = "cannot connect: " + why;
    return;
  }
  line_.Perform(request, config.slave, config.timeout_seconds, reply_);
}

void LinePoller::Complete(Progress& progress, double seconds) {
  Unit& unit = *progress.unit;
  progress.completed += 1;
  progress.failed_in_row = 0;
  if (!progress.online) {
    progress.online = true;
    log::info(unit.prefix() + "online again");
    Publish(&Sink::OnCommunicationChanged,
            CommunicationChanged{unit.unit_config().device_id, unit.services().LocalTime(), true,
                                 kBackOnline});
  }
  const StoredBlock& block = unit.services().block();
  CycleCompleted event;
  event.device_id = unit.unit_config().device_id;
  event.cycle = progress.completed;
  event.time = block.present ? block.time : unit.services().LocalTime();
  if (block.present) {
    event.block = block.bytes;
    event.data_id = block.data_id;
  }
  if (outputs_.WantsDocument(event)) event.document = TakeDocument(progress);
  if (outputs_.WantsSnapshot(event)) event.snapshot = TakeSnapshot(progress);
  event.seconds = seconds;
  event.requests_retried = retried_;
  event.active_alarms = unit.services().ActiveAlarms();
  Publish(&Sink::OnCycleCompleted, event);
}

// Code 801's text, into the line's buffer kept from cycle to cycle; empty
// when the device gives none.
std::string_view LinePoller::TakeSnapshot(Progress& progress) {
  Unit& unit = *progress.unit;
  if (snapshot_.empty()) snapshot_.resize(kSnapshotBufferBytes);
  try {
    IoctlResult result = unit.DeviceIoControl(host::kSnapshotTextCode, {}, snapshot_);
    if (result.result != 0 && result.out_used > static_cast<int>(snapshot_.size())) {
      snapshot_.resize(static_cast<std::size_t>(result.out_used));
      result = unit.DeviceIoControl(host::kSnapshotTextCode, {}, snapshot_);
    }
    if (result.result == 0 && result.out_used > 0 &&
        result.out_used <= static_cast<int>(snapshot_.size()))
      return {snapshot_.data(), static_cast<std::size_t>(result.out_used)};
    if (!progress.told_no_snapshot) {
      log::warning(unit.prefix() + "the device gave no snapshot (result " +
                   std::to_string(result.result) + ")");
      progress.told_no_snapshot = true;
    }
  } catch (const std::exception& error) {
    log::error(unit.prefix() + "snapshot: " + error.what());
  }
  return {};
}

// The address of the device's snapshot document, rebuilt for the cycle;
// none when the device gives none.
const Json::Value* LinePoller::TakeDocument(Progress& progress) {
  const Json::Value* document = nullptr;
  document_address_.resize(sizeof document);
  try {
    const IoctlResult result =
        progress.unit->DeviceIoControl(host::kSnapshotDocumentCode, {}, document_address_);
    if (result.result == 0 && result.out_used == static_cast<int>(sizeof document))
      std::memcpy(&document, document_address_.data(), sizeof document);
  } catch (const std::exception& error) {
    log::error(progress.unit->prefix() + "snapshot document: " + error.what());
  }
  return document;
}

// The commands waiting for the unit, once it has completed a cycle; an
// offline unit has them answered without touching the line.
void LinePoller::RunCommands(Progress& progress) {
  Unit& unit = *progress.unit;
  const unsigned device_id = unit.unit_config().device_id;
  if (progress.online && progress.completed == 0) return;
  while (!failed_ && !stop_.requested()) {
    auto entry = commands_.Take(device_id);
    if (!entry) return;
    CommandResult result =
        progress.online ? Perform(unit, entry->command) : not_sent(std::string(kUnitOffline));
    OutputFailedInDevice(unit);
    Publish(&Sink::OnCommandCompleted,
            CommandCompleted{device_id, unit.services().LocalTime(), entry->command.text,
                             result.outcome, result.acknowledged});
    entry->promise.set_value(std::move(result));
  }
}

CommandResult LinePoller::Perform(Unit& unit, const Command& command) {
  probing_ = false;
  retries_ = unit.unit_config().retries;
  CommandResult result;
  result.sent = true;
  const std::string name = "DeviceIoControl " + std::to_string(command.code);
  try {
    const IoctlResult called = unit.DeviceIoControl(command.code, command.payload, command_out_);
    result.result = called.result;
    result.out.assign(command_out_.data(), given(called, command_out_));
    result.outcome = name + ": result " + std::to_string(called.result) + ", out_used " +
                     std::to_string(called.out_used) + ", out " +
                     host::hex(result.out.data(), result.out.size());
    log::info(unit.prefix() + result.outcome);
    std::string reason;
    PerformRequests(unit, reason, &result.requests);
    if (command.read_result && command.code != host::kCommandResultCode)
      ReadCommandResult(unit, result);
  } catch (const std::exception& error) {
    result.result = -1;
    result.outcome = name + ": the device raised an error: " + error.what();
    log::error(unit.prefix() + result.outcome);
    return result;
  }
  judge_command(command, unit.unit_config().timeout_seconds, result);
  log::info(unit.prefix() + "command \"" + command.text + "\": " + result.outcome);
  return result;
}

void LinePoller::ReadCommandResult(Unit& unit, CommandResult& result) {
  const IoctlResult read = unit.DeviceIoControl(host::kCommandResultCode, {}, command_out_);
  int value = 0;
  if (read.result == 0 && read.out_used == static_cast<int>(sizeof value)) {
    std::memcpy(&value, command_out_.data(), sizeof value);
    result.command_result = value;
  }
}

}  // namespace controller
