/*
 * Polls the units that share one line, in turn, until a stop is requested, a fatal error sets
 * failed_, or each unit has completed its configured number of cycles. In a cycle the device
 * issues requests, PerformRequests carries each over the line and hands the answer back, and the
 * device's last return value tells whether the cycle ended. A completed cycle may be followed by
 * commands and a snapshot; history is stored after every poll, whatever its outcome. Failing to
 * write the trace or the history ends the run, while line and device errors are logged and polling
 * goes on.
 */
#include "controller/line_poller.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "controller/atomic_file.h"
#include "controller/log.h"
#include "host/runtime/tracing_services.h"

namespace controller {

namespace {

using Clock = StopFlag::Clock;

constexpr double kFirstBackoffSeconds = 0.1;
constexpr double kLongestBackoffSeconds = 5.0;
constexpr std::size_t kSnapshotBufferBytes = 64 * 1024;
constexpr std::size_t kCommandOutBytes = 64 * 1024;
constexpr int kSnapshotCode = 801;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

std::string describe(const PendingRequest& request) {
  std::ostringstream text;
  text << "function " << static_cast<int>(request.function) << " at " << request.address
       << " count " << request.count;
  return text.str();
}

}  // namespace

LinePoller::LinePoller(std::unique_ptr<ModbusLine> line, std::vector<Unit*> units,
                       const PollSettings& settings, StopFlag& stop)
    : line_(std::move(line)),
      settings_(settings),
      stop_(stop),
      backoff_seconds_(kFirstBackoffSeconds) {
  // The units are not owned here: their pointers are used throughout Run, so they must outlive it.
  for (Unit* unit : units) {
    units_.emplace_back();
    units_.back().unit = unit;
  }
}

// Without a cycle limit a unit is never done; with a limit of 0 it is done before its first poll.
bool LinePoller::Done(const Progress& progress) const {
  return settings_.cycles && progress.completed >= *settings_.cycles;
}

bool LinePoller::AllDone() const {
  return std::all_of(units_.begin(), units_.end(),
                     [this](const Progress& progress) { return Done(progress); });
}

void LinePoller::Run() {
  Clock::time_point next_cycle = Clock::now();
  while (!failed_ && !stop_.requested() && !AllDone()) {
    bool line_down = false;
    // The units share the line, so when it cannot be connected the rest of the round is skipped
    // and the next one starts again from the first unit.
    for (auto& progress : units_) {
      if (failed_ || stop_.requested()) break;
      if (Done(progress)) continue;
      if (!EnsureConnected(*progress.unit)) {
        line_down = true;
        break;
      }
      PollOnce(progress);
    }
    if (line_down) {
      // Sleeps for the delay EnsureConnected has just logged, and only then doubles it: 0.1, 0.2,
      // 0.4, 0.8, 1.6, 3.2, then 5 s from there on. A successful connect sets it back to 0.1.
      stop_.SleepUntil(Clock::now() + seconds(backoff_seconds_));
      backoff_seconds_ = std::min(2 * backoff_seconds_, kLongestBackoffSeconds);
      continue;
    }
    // Keeps a fixed rhythm without catching up on missed cycles. With an interval of 1 s and a
    // start at 0, a round that ends at 0.3 is followed by one at 1.0; a round that ends at 2.5 is
    // followed at once, and the rhythm goes on from 2.5.
    next_cycle = std::max(next_cycle + seconds(settings_.interval_seconds), Clock::now());
    if (!AllDone()) stop_.SleepUntil(next_cycle);
  }
}

bool LinePoller::EnsureConnected(const Unit& unit) {
  if (line_->connected()) return true;
  std::string why;
  if (line_->Connect(unit.unit_config().timeout_seconds, why)) {
    backoff_seconds_ = kFirstBackoffSeconds;
    return true;
  }
  std::ostringstream text;
  text << "line " << line_->name() << ": cannot connect: " << why << "; retrying in "
       << backoff_seconds_ << " s";
  log::warning(text.str());
  return false;
}

void LinePoller::PollOnce(Progress& progress) {
  Unit& unit = *progress.unit;
  const auto started = Clock::now();
  // Stays Failed if the device throws, so that cycle is neither counted nor reported as abandoned.
  Exchange outcome = Exchange::Failed;
  try {
    unit.RefreshStatus();
    outcome = PerformRequests(unit);
  } catch (const std::exception& error) {
    log::error(unit.prefix() + "the device raised an error: " + error.what());
  }
  if (outcome == Exchange::Ended) {
    progress.completed += 1;
    const std::chrono::duration<double> took = Clock::now() - started;
    std::ostringstream status;
    status << unit.prefix() << "cycle " << progress.completed << " done in " << took.count()
           << " s, " << unit.services().ActiveAlarms() << " active alarms";
    log::info(status.str());
    // Commands run once per unit, after its first completed cycle and before the snapshot, so the
    // first snapshot is taken after them.
    if (progress.completed == 1) RunCommands(unit);
    if (!unit.unit_config().snapshot.empty()) PublishSnapshot(progress);
  } else if (outcome == Exchange::Unfinished) {
    log::warning(unit.prefix() + "cycle abandoned: the device issued no further request");
  }
  StoreHistory(unit);
  if (settings_.trace != nullptr && settings_.trace->failed()) {
    log::error("cannot write the trace; stopping");
    failed_ = true;
  }
}

// Each answer is processed before the next request is taken, since processing may make the device
// issue another. Only the value returned for the last answer counts: 0 means the cycle ended. A
// device that issues no request at all leaves last at 1, which gives Unfinished.
LinePoller::Exchange LinePoller::PerformRequests(Unit& unit) {
  int last = 1;
  while (const auto request = unit.services().TakePending()) {
    // The connection is checked for every request, as an earlier one may have closed the line.
    const Outcome outcome =
        line_->connected()
            ? line_->Perform(*request, unit.unit_config().slave, unit.unit_config().timeout_seconds,
                             unit.device())
            : Outcome::Failed;
    if (outcome != Outcome::Answered) {
      log::warning(unit.prefix() + describe(*request) + " failed: " +
             (line_->connected() || outcome == Outcome::Refused ? line_->LastError()
                                                                 : "the line is closed"));
      unit.OnError();
      return Exchange::Failed;
    }
    // The check spares building the text when debug logging is off.
    if (log::enabled(log::Level::Debug))
      log::debug(unit.prefix() + describe(*request) + " answered");
    last = unit.ProcessPayload(request->state, reply_length(*request));
    // Checked after the payload is processed, so a stop never discards an answer already received.
    if (stop_.requested()) return Exchange::Stopped;
  }
  return last == 0 ? Exchange::Ended : Exchange::Unfinished;
}

void LinePoller::RunCommands(Unit& unit) {
  std::vector<char> out(kCommandOutBytes);
  for (const auto& command : settings_.ioctls) {
    if (stop_.requested()) return;
    try {
      const IoctlResult result = unit.DeviceIoControl(command.code, command.payload, out);
      // The device may report more bytes than the buffer holds, or none, so the dump is cut to
      // what is really there.
      const std::size_t shown =
          result.out_used > 0 ? std::min(static_cast<std::size_t>(result.out_used), out.size()) : 0;
      log::info(unit.prefix() + "DeviceIoControl " + std::to_string(command.code) + ": result " +
             std::to_string(result.result) + ", out_used " + std::to_string(result.out_used) +
             ", out " + host::hex(out.data(), shown));
      // A command can leave requests pending; they are sent now, before the next command.
      PerformRequests(unit);
    } catch (const std::exception& error) {
      log::error(unit.prefix() + "DeviceIoControl " + std::to_string(command.code) +
             ": the device raised an error: " + error.what());
    }
  }
}

void LinePoller::PublishSnapshot(Progress& progress) {
  Unit& unit = *progress.unit;
  if (progress.snapshot.empty()) progress.snapshot.resize(kSnapshotBufferBytes);
  try {
    IoctlResult result = unit.DeviceIoControl(kSnapshotCode, {}, progress.snapshot);
    // A non-zero result with a larger out_used asks for that much room: at 100000 the 65536-byte
    // buffer grows to 100000 and the call is made once more. The buffer keeps its new size for
    // later cycles.
    if (result.result != 0 && result.out_used > static_cast<int>(progress.snapshot.size())) {
      progress.snapshot.resize(static_cast<std::size_t>(result.out_used));
      result = unit.DeviceIoControl(kSnapshotCode, {}, progress.snapshot);
    }
    const bool given = result.result == 0 && result.out_used > 0 &&
                       result.out_used <= static_cast<int>(progress.snapshot.size());
    if (given) {
      write_file_atomically(unit.unit_config().snapshot, progress.snapshot.data(),
                            static_cast<std::size_t>(result.out_used));
    } else if (!progress.told_no_snapshot) {
      log::warning(unit.prefix() + "the device gave no snapshot (result " +
             std::to_string(result.result) + ")");
      // Limits the warning to one per unit, however many cycles give no snapshot.
      progress.told_no_snapshot = true;
    }
  } catch (const std::exception& error) {
    log::error(unit.prefix() + "snapshot: " + error.what());
  }
}

void LinePoller::StoreHistory(Unit& unit) {
  if (settings_.history == nullptr) return;
  try {
    settings_.history->Commit(unit.rows());
    // Cleared only once Commit has returned, so rows that could not be stored stay with the unit.
    unit.rows().clear();
  } catch (const std::exception& error) {
    log::error(unit.prefix() + "cannot store history: " + error.what() + "; stopping");
    failed_ = true;
  }
}

}  // namespace controller
