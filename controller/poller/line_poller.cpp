#include "controller/poller/line_poller.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>

#include "controller/log.h"
#include "controller/poller/command_outcome.h"
#include "host/runtime/tracing_services.h"

namespace controller {

namespace {

using Clock = PollClock::Clock;

constexpr double kFirstBackoffSeconds = 0.1;
constexpr double kLongestBackoffSeconds = 5.0;
// Before a request the unit was too busy for is sent again.
constexpr double kBusyBackoffSeconds = 0.1;
// A line that cannot keep its interval says so at most this often.
constexpr double kRoundWarningSeconds = 60.0;
constexpr std::size_t kSnapshotBufferBytes = 64 * 1024;
constexpr std::size_t kCommandOutBytes = 64 * 1024;
constexpr int kSnapshotCode = 801;
constexpr int kDocumentCode = 803;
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

void LinePoller::Run() {
  Clock::time_point next_cycle = clock_.Now();
  while (!failed_ && !stop_.requested() && !AllDone()) {
    const Clock::time_point round_started = clock_.Now();
    PollRound();
    if (line_down_) {
      if (GiveUpConnecting()) break;
      clock_.SleepUntil(clock_.Now() + seconds(backoff_seconds_));
      backoff_seconds_ = std::min(2 * backoff_seconds_, kLongestBackoffSeconds);
      continue;
    }
    WarnOfALongRound(clock_.Now() - round_started);
    next_cycle = std::max(next_cycle + seconds(settings_.interval_seconds), clock_.Now());
    if (!AllDone()) clock_.SleepUntil(next_cycle);
  }
  commands_.Close(stop_.requested() || failed_ ? "not sent: the controller is stopping"
                                               : "not sent: polling has ended");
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

// One cycle of every unit not yet done, in turn. At a line that cannot be
// opened the round ends, failed for that unit and those after it.
void LinePoller::PollRound() {
  line_down_ = false;
  for (std::size_t at = 0; at < units_.size(); ++at) {
    if (failed_ || stop_.requested()) return;
    Progress& progress = units_[at];
    if (Done(progress)) continue;
    std::string why;
    if (!EnsureConnected(*progress.unit, why)) {
      line_down_ = true;
      for (std::size_t rest = at; rest < units_.size(); ++rest) {
        if (Done(units_[rest])) continue;
        Fail(units_[rest], why);
        RunCommands(units_[rest]);
      }
      return;
    }
    PollOnce(progress);
    RunCommands(progress);
  }
}

bool LinePoller::EnsureConnected(const Unit& unit, std::string& why) {
  if (line_.connected()) return true;
  std::string cause;
  if (line_.Connect(unit.unit_config().timeout_seconds, cause)) {
    backoff_seconds_ = kFirstBackoffSeconds;
    down_since_.reset();
    return true;
  }
  if (!down_since_) down_since_ = clock_.Now();
  connect_error_ = cause;
  why = "line " + line_.name() + ": cannot connect: " + cause;
  std::ostringstream text;
  text << why << "; retrying in " << backoff_seconds_ << " s";
  log::warning(text.str());
  return false;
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
  unit.services().ForgetBlock();
  retried_ = 0;
  Exchange outcome = Exchange::Failed;
  std::string reason;
  try {
    unit.RefreshStatus();
    outcome = PerformRequests(unit, reason, nullptr);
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
  if (!progress.online || progress.failed_in_row < settings_.offline_after) return;
  progress.online = false;
  log::warning(unit.prefix() + "offline after " + std::to_string(progress.failed_in_row) +
               " failed cycles: " + reason);
  Publish(&Sink::OnCommunicationChanged, CommunicationChanged{device_id, now, false, reason});
}

LinePoller::Exchange LinePoller::PerformRequests(Unit& unit, std::string& reason,
                                                 std::vector<RequestReport>* reports) {
  int last = 1;
  while (const auto pending = unit.services().TakePending()) {
    const Request& request = pending->request;
    SendWithRetries(unit, request);
    if (reports != nullptr) reports->push_back(report_of(request, reply_));
    if (reply_.outcome != Outcome::Answered) {
      reason = describe(request) + " failed: " + reply_.reason;
      log::warning(unit.prefix() + reason);
      unit.OnError();
      return Exchange::Failed;
    }
    if (log::enabled(log::Level::Debug))
      log::debug(unit.prefix() + describe(request) + " answered");
    last = unit.Deliver(*pending, reply_);
    if (last != 0 && stop_.requested()) return Exchange::Stopped;
  }
  return last == 0 ? Exchange::Ended : Exchange::Unfinished;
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
        retry > config.retries || stop_.requested())
      return;
    retried_ += 1;
    log::info(unit.prefix() + describe(request) + ": " + reply_.reason + "; sending it again (" +
              std::to_string(retry) + " of " + std::to_string(config.retries) + ")");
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
    IoctlResult result = unit.DeviceIoControl(kSnapshotCode, {}, snapshot_);
    if (result.result != 0 && result.out_used > static_cast<int>(snapshot_.size())) {
      snapshot_.resize(static_cast<std::size_t>(result.out_used));
      result = unit.DeviceIoControl(kSnapshotCode, {}, snapshot_);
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
    const IoctlResult result = progress.unit->DeviceIoControl(kDocumentCode, {}, document_address_);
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
    if (command.read_result && command.code != kCommandResultCode) ReadCommandResult(unit, result);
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
  const IoctlResult read = unit.DeviceIoControl(kCommandResultCode, {}, command_out_);
  int value = 0;
  if (read.result == 0 && read.out_used == static_cast<int>(sizeof value)) {
    std::memcpy(&value, command_out_.data(), sizeof value);
    result.command_result = value;
  }
}

}  // namespace controller
