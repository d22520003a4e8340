#include "controller/poller/polled_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "controller/line/open_line.h"
#include "controller/log.h"
#include "controller/unit_config.h"

namespace controller {

namespace {

constexpr std::chrono::milliseconds kWaitSlice{100};

std::vector<unsigned> device_ids_of(const std::vector<Unit*>& units) {
  std::vector<unsigned> device_ids;
  for (const Unit* unit : units) device_ids.push_back(unit->unit_config().device_id);
  return device_ids;
}

}  // namespace

PolledLines::PolledLines(const PollSettings& settings, Sink& outputs, CommandRouter& router,
                         int finished)
    : settings_(settings), outputs_(outputs), router_(router), finished_(finished) {}

PolledLines::~PolledLines() { Stop(); }

PolledLines::Polled* PolledLines::Find(const std::vector<std::unique_ptr<Polled>>& lines,
                                       const LineOptions& options) const {
  for (const auto& line : lines)
    if (same_line(line->options, options)) return line.get();
  return nullptr;
}

void PolledLines::Open(Unit& unit) {
  const LineOptions& options = unit.unit_config().line;
  Polled* line = Find(lines_, options);
  if (line == nullptr) line = Find(prepared_, options);
  if (line == nullptr) {
    auto opened = std::make_unique<Polled>();
    opened->name = line_name(options);
    opened->options = options;
    opened->line = open_line(options, static_cast<int>(unit.device().baud_rate_));
    opened->commands = std::make_unique<CommandQueue>(std::vector<unsigned>{});
    prepared_.push_back(std::move(opened));
    line = prepared_.back().get();
  }
  line->line->CheckSlave(unit.unit_config().slave);
}

void PolledLines::Prepare(const std::vector<Unit*>& units) {
  try {
    for (Unit* unit : units) Open(*unit);
  } catch (...) {
    prepared_.clear();
    throw;
  }
}

void PolledLines::Poll(const std::vector<Unit*>& units, const std::function<void()>& waiting) {
  Prepare(units);
  for (auto& line : prepared_) {
    router_.Add(*line->commands);
    lines_.push_back(std::move(line));
  }
  prepared_.clear();
  for (auto& line : lines_) {
    std::vector<Unit*> polled;
    for (Unit* unit : units)
      if (same_line(unit->unit_config().line, line->options)) polled.push_back(unit);
    if (polled != line->units) Change(*line, std::move(polled), waiting);
  }
}

// A line that polls already takes the units between two rounds; one that
// polls none now stops, and one that polled none starts.
void PolledLines::Change(Polled& line, std::vector<Unit*> units,
                         const std::function<void()>& waiting) {
  if (line.poller && line.ended) EndPoller(line);
  line.commands->Serve(device_ids_of(units));
  line.units = units;
  if (units.empty()) {
    EndPoller(line);
    return;
  }
  if (!line.poller) {
    line.stop = std::make_unique<StopFlag>();
    line.poller = std::make_unique<LinePoller>(*line.line, std::vector<Unit*>{}, settings_,
                                               outputs_, *line.commands, *line.stop, *line.stop);
    line.poller->Offer(std::move(units), departed_);
    if (!started_) return;
    StartPoller(line);
  } else {
    line.poller->Offer(std::move(units), departed_);
    line.stop->Wake();
  }
  // The units that stood elsewhere are taken while those they replace live.
  while (!line.poller->WaitTaken(kWaitSlice)) waiting();
  for (auto& progress : line.poller->TakeDeparted()) departed_.push_back(progress);
}

void PolledLines::CloseUnused() {
  departed_.clear();
  for (auto& line : lines_)
    if (line->units.empty()) router_.Remove(*line->commands);
  lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                              [](const auto& line) { return line->units.empty(); }),
               lines_.end());
}

void PolledLines::Start() {
  started_ = true;
  for (auto& line : lines_)
    if (line->poller && !line->thread.joinable()) StartPoller(*line);
}

void PolledLines::StartPoller(Polled& line) {
  line.ended = false;
  line.thread = std::thread([this, &line] {
    line.poller->Run();
    line.ended = true;
    const std::uint64_t one = 1;
    if (write(finished_, &one, sizeof one) < 0) log::error("cannot tell a poller ended");
  });
}

void PolledLines::EndPoller(Polled& line) {
  if (!line.poller) return;
  line.stop->Request();
  if (line.thread.joinable()) line.thread.join();
  failed_ = failed_ || line.poller->failed();
  for (auto& progress : line.poller->TakeDeparted()) departed_.push_back(progress);
  if (line.units.empty()) line.line->Close();
  line.poller.reset();
  line.stop.reset();
  line.ended = false;
}

void PolledLines::Stop() {
  for (auto& line : lines_)
    if (line->poller) line->stop->Request();
  for (auto& line : lines_)
    if (line->thread.joinable()) line->thread.join();
}

bool PolledLines::AllEnded() const {
  return std::all_of(lines_.begin(), lines_.end(),
                     [](const auto& line) { return !line->poller || line->ended; });
}

bool PolledLines::AnyFailed() const {
  return failed_ || std::any_of(lines_.begin(), lines_.end(), [](const auto& line) {
           return line->poller && line->poller->failed();
         });
}

}  // namespace controller
