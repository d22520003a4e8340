/*
 * Runs one unit of the plug-in through a poller and keeps what the outputs hear in a form tests
 * can compare. Each Poll builds a new LinePoller over the same unit, line, command queue, stop
 * flag and clock, so their state carries over from one run to the next. The recorder files an
 * event's data in its lists first and adds the line of text last.
 */
#include "tests/controller/poller/poller_fixture.h"

#include <json/reader.h>
#include <json/writer.h>

#include "kivrel/link/register_map.h"

namespace poller_test {

using controller::Function;

void Recorder::Add(std::string event) {
  // Stored before the callback runs, so an event whose callback throws is still in the list.
  events.push_back(event);
  if (after) after(event);
}

void Recorder::OnCycleCompleted(const controller::CycleCompleted& event) {
  blocks.emplace_back(event.block);
  snapshots.emplace_back(event.snapshot);
  // A cycle without a document adds an empty string, which keeps blocks, snapshots and documents
  // at the same index for the same cycle; retried also counts failed cycles and can run ahead.
  documents.push_back(event.document != nullptr ? Json::FastWriter().write(*event.document) : "");
  retried.push_back(event.requests_retried);
  Add("completed " + std::to_string(event.cycle) + " data id " + std::to_string(event.data_id));
}

void Recorder::OnCycleFailed(const controller::CycleFailed& event) {
  retried.push_back(event.requests_retried);
  Add("failed: " + std::string(event.reason));
}

void Recorder::OnAlarmChanged(const controller::AlarmChanged& event) {
  Add(std::string(event.raised ? "raised " : "cleared ") + std::string(event.alarm_id));
}

void Recorder::OnCommunicationChanged(const controller::CommunicationChanged& event) {
  Add(std::string(event.online ? "online: " : "offline: ") + std::string(event.reason));
}

void Recorder::OnCommandCompleted(const controller::CommandCompleted& event) {
  Add("command " + std::string(event.command) +
      (event.acknowledged ? " acknowledged" : " not acknowledged"));
}

bool ManualClock::SleepUntil(Clock::time_point time) {
  // A target not in the future neither turns the clock back nor counts as a sleep: at 2.4 s, a
  // target of 1 s leaves slept unchanged.
  if (time > now_) {
    slept.push_back(std::chrono::duration<double>(time - now_).count());
    now_ = time;
  }
  // Runs even when no time passed, and before the flag is read, so a stop it requests is returned
  // by this same call.
  if (while_asleep) while_asleep();
  return stop_.requested();
}

namespace {

controller::UnitConfig unit_config(const std::string& config, int retries) {
  controller::UnitConfig unit;
  unit.retries = retries;
  unit.device_id = 1;
  unit.slave = 1;
  Json::Reader().parse(config, unit.config);
  return unit;
}

}  // namespace

PollerTest::PollerTest(controller::ScriptedLine::Script script, const std::string& config,
                       int retries)
    : line(std::move(script)), plugin_(KIVREL_PLUGIN_PATH) {
  settings.interval_seconds = 0;
  sinks_.Add(outputs);
  sinks_.Add(later);
  unit_ = std::make_unique<controller::Unit>(unit_config(config, retries), plugin_, nullptr, false,
                                             sinks_);
  unit_->Initialise();
}

PollerTest::~PollerTest() { unit_.reset(); }

void PollerTest::UseDeviceClock(std::function<controller::LocalTime()> clock) {
  unit_->services().UseClock(std::move(clock));
}

bool PollerTest::Poll(std::optional<long long> cycles) {
  settings.cycles = cycles;
  controller::LinePoller poller(line, {unit_.get()}, settings, sinks_, commands, stop, clock);
  poller.Run();
  return !poller.failed();
}

std::vector<controller::ScriptedLine::Performed> cycle_requests() {
  std::vector<controller::ScriptedLine::Performed> requests;
  for (const auto& block : kivrel::link::kPolledBlocks)
    requests.push_back({block.space == kivrel::link::Space::Bit ? Function::ReadCoils
                                                                : Function::ReadHoldingRegisters,
                        1, block.first, block.count});
  return requests;
}

}  // namespace poller_test
